/*
 * Forwards printf-style messages and their variable arguments to the Android log, one function per
 * priority.
 */
#include "dovrril_log.h"

#include <android/log.h>

#include <cstdarg>

namespace addons::dovrril {

void log_debug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_DEBUG, kLogTag, format, args);
    va_end(args);
}

void log_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // This call leaves args indeterminate; using them again needs va_end and a fresh va_start.
    __android_log_vprint(ANDROID_LOG_ERROR, kLogTag, format, args);
    va_end(args);
}

}  // namespace addons::dovrril
