/*
 * Passes printf-style arguments on as a va_list, closed again before returning.
 */
#include "cp_log.h"

#include <android/log.h>

namespace ostrel {

void cp_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    __android_log_vprint(ANDROID_LOG_ERROR, nullptr, format, args);
    va_end(args);
}

}  // namespace ostrel
