# libravelin for the phone's platform build: the cell-id database on the system's SQLite, into
# /system/lib.
LOCAL_PATH := $(call my-dir)

include $(CLEAR_VARS)
LOCAL_MODULE := libravelin
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := cell_database.cpp cell_records.cpp ravelin_exports.cpp savepoint.cpp \
    statement_cache.cpp statement_runner.cpp
LOCAL_C_INCLUDES := $(LOCAL_PATH) $(LOCAL_PATH)/include $(LOCAL_PATH)/../platform/base \
    external/sqlite/dist
LOCAL_CFLAGS := -Wall -Wextra -fvisibility=hidden
LOCAL_CPPFLAGS := -std=c++17 -fvisibility-inlines-hidden
LOCAL_SHARED_LIBRARIES := libsqlite liblog
LOCAL_LDFLAGS := -Wl,--version-script,$(LOCAL_PATH)/libravelin.map
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include
include $(BUILD_SHARED_LIBRARY)
