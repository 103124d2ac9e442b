# libdovrril for the phone's platform build: the CDMA card services with their own build of the
# AT channel (tag "AT", the Dial kind), into /system/lib.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := libdovrril
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := dovrril_log.cpp ril_channel.cpp services.cpp singleline_value.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/include $(LOCAL_PATH)/../../platform/base
LOCAL_CFLAGS := -Wall -Wextra -fvisibility=hidden -DATCHANNEL_WITH_DIAL
LOCAL_CPPFLAGS := -std=c++17 -fvisibility-inlines-hidden
LOCAL_WHOLE_STATIC_LIBRARIES := libatchannel_dovrril
LOCAL_SHARED_LIBRARIES := liblog
# Its own calls into the channel bind to its own build: libostreljni exports the same names.
LOCAL_LDFLAGS := -Wl,-Bsymbolic-functions -Wl,--version-script,$(LOCAL_PATH)/libdovrril.map
LOCAL_EXPORT_CFLAGS := -DATCHANNEL_WITH_DIAL
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include $(LOCAL_PATH)/../../atchannel/include
include $(BUILD_SHARED_LIBRARY)
