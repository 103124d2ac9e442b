# agent for the phone's platform build: the pairing agent program, into /system/bin.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := agent
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := agent_main.cpp command_line.cpp agent_methods.cpp \
    call_timeouts.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/../platform/base $(LOCAL_PATH)/../platform/cli \
    $(call include-path-for, dbus)
LOCAL_CFLAGS := -Wall -Wextra -DADDONS_VERSION=\"1.0.0\"
LOCAL_CPPFLAGS := -std=c++17
LOCAL_SHARED_LIBRARIES := libdbus
include $(BUILD_EXECUTABLE)
