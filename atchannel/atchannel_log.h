#pragma once
// Logging of the AT channel. The two builds differ in the tag: libdovrril's build defines
// ATCHANNEL_LOG_TAG as "AT"; libostreljni's build logs with a null tag pointer.
#include <android/log.h>

#ifndef ATCHANNEL_LOG_TAG
#define ATCHANNEL_LOG_TAG nullptr
#endif

namespace atchannel {

inline constexpr const char* kLogTag = ATCHANNEL_LOG_TAG;

}  // namespace atchannel

#define ATCHANNEL_LOG(priority, ...) \
    __android_log_print(ANDROID_LOG_##priority, ::atchannel::kLogTag, __VA_ARGS__)
