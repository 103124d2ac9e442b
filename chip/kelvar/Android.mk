# libkelvar for the phone's platform build: controller firmware scripts and codec configuration,
# linking only the standard library, into /system/lib.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := libkelvar
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := hci_event.cpp hci_command.cpp firmware_loader.cpp cortex_command.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/include $(LOCAL_PATH)/../../platform/base
LOCAL_CFLAGS := -Wall -Wextra -fvisibility=hidden
LOCAL_CPPFLAGS := -std=c++17 -fvisibility-inlines-hidden
LOCAL_LDFLAGS := -Wl,--version-script,$(LOCAL_PATH)/libkelvar.map
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include
include $(BUILD_SHARED_LIBRARY)
