# The vexa plug-in for the phone's platform build: "vexa.so" where the Bluetooth daemon loads
# plug-ins (/system/lib/bluetooth/plugins). The daemon's functions stay undefined, resolved from
# the daemon that loads it.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := vexa
LOCAL_MODULE_TAGS := optional
LOCAL_MODULE_PATH := $(TARGET_OUT_SHARED_LIBRARIES)/bluetooth/plugins
LOCAL_SRC_FILES := main.cpp server.cpp bt_uuid.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/../../../../platform/base \
    $(LOCAL_PATH)/../lib $(call include-path-for, dbus) $(call include-path-for, glib) \
    $(call include-path-for, glib)/glib
LOCAL_CFLAGS := -Wall -Wextra -fvisibility=hidden
LOCAL_CPPFLAGS := -std=c++17 -fvisibility-inlines-hidden
LOCAL_SHARED_LIBRARIES := libdbus libglib libbluetooth liblog
LOCAL_ALLOW_UNDEFINED_SYMBOLS := true
LOCAL_LDFLAGS := -Wl,--version-script,$(LOCAL_PATH)/vexa.map
include $(BUILD_SHARED_LIBRARY)
