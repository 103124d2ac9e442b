#pragma once
// Every diagnostic of the library: the Android log, debug priority, no tag.
#include <android/log.h>

#include <cstdarg>

namespace ravelin {

__attribute__((format(printf, 1, 2))) inline void log_debug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_DEBUG, nullptr, format, args);
    va_end(args);
}

}  // namespace ravelin
