# The AT channel for the phone's platform build: one source set built twice, as static libraries
# that libdovrril and libostreljni take in whole.
#   libatchannel_dovrril    log tag "AT", the Dial kind and at_send_dial_command, replies redacted
#   libatchannel_ostreljni  no log tag, no Dial kind
LOCAL_PATH := $(call my-dir)

atchannel_src_files := at_tok.cpp atchannel.cpp line_classifier.cpp line_reader.cpp
# platform/pthread only for its header, which repeats bionic's declaration of
# pthread_cond_timeout_np; the function is the C library's.
atchannel_c_includes := $(LOCAL_PATH) $(LOCAL_PATH)/include $(LOCAL_PATH)/cxx \
    $(LOCAL_PATH)/../platform/base $(LOCAL_PATH)/../platform/pthread
atchannel_cflags := -Wall -Wextra -fvisibility=hidden
atchannel_cppflags := -std=c++17 -fvisibility-inlines-hidden

include $(CLEAR_VARS)
LOCAL_MODULE := libatchannel_dovrril
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := $(atchannel_src_files)
LOCAL_C_INCLUDES := $(atchannel_c_includes)
LOCAL_CFLAGS := $(atchannel_cflags) -DATCHANNEL_WITH_DIAL -DATCHANNEL_LOG_TAG=\"AT\" \
    -DATCHANNEL_REDACT_REPLY_TEXT
LOCAL_CPPFLAGS := $(atchannel_cppflags)
LOCAL_EXPORT_CFLAGS := -DATCHANNEL_WITH_DIAL
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include $(LOCAL_PATH)/cxx
LOCAL_SHARED_LIBRARIES := liblog
include $(BUILD_STATIC_LIBRARY)

include $(CLEAR_VARS)
LOCAL_MODULE := libatchannel_ostreljni
LOCAL_MODULE_TAGS := optional
LOCAL_SRC_FILES := $(atchannel_src_files)
LOCAL_C_INCLUDES := $(atchannel_c_includes)
LOCAL_CFLAGS := $(atchannel_cflags)
LOCAL_CPPFLAGS := $(atchannel_cppflags)
LOCAL_EXPORT_C_INCLUDE_DIRS := $(LOCAL_PATH)/include $(LOCAL_PATH)/cxx
LOCAL_SHARED_LIBRARIES := liblog
include $(BUILD_STATIC_LIBRARY)
