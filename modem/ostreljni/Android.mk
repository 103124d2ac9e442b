# libostreljni for the phone's platform build: the CP channel manager and its Java natives with
# their own build of the AT channel (no tag, no Dial kind), into /system/lib; and the Java class
# that declares the natives, into /system/framework.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := libostreljni
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := cp_channel.cpp cp_commands.cpp cp_log.cpp cp_power.cpp modem_device.cpp \
    ostrel_jni.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/include $(LOCAL_PATH)/../../platform/base \
    $(JNI_H_INCLUDE)
LOCAL_CFLAGS := -Wall -Wextra -fvisibility=hidden
LOCAL_CPPFLAGS := -std=c++17 -fvisibility-inlines-hidden
LOCAL_WHOLE_STATIC_LIBRARIES := libatchannel_ostreljni
LOCAL_SHARED_LIBRARIES := liblog
# Its own calls into the channel bind to its own build: libdovrril exports the same names.
LOCAL_LDFLAGS := -Wl,-Bsymbolic-functions -Wl,--version-script,$(LOCAL_PATH)/libostreljni.map
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include $(LOCAL_PATH)/../../atchannel/include
include $(BUILD_SHARED_LIBRARY)

include $(CLEAR_VARS)
LOCAL_MODULE := ostrel-interface
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := java/com/velmora/ostrel/OstrelJniInterface.java
include $(BUILD_JAVA_LIBRARY)
