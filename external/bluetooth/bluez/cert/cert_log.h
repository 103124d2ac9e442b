#pragma once
// The plug-in's two kinds of log line. Debug lines go to the Android log at debug priority with
// the tag "BtDebug" as "<source>:<function>() <text>", <source> being the path of the file that
// logs without its extension, as the phone's build names it. Error lines go through the daemon's
// error() as they are. Formatting a line never allocates in a way that could end the daemon
// (LogText).
#include <android/log.h>

#include <cstdarg>

#include "log_text.h"

namespace cert {

inline constexpr char kMainSource[] = "external/bluetooth/bluez/cert/main";
inline constexpr char kServerSource[] = "external/bluetooth/bluez/cert/server";
inline constexpr char kLogTag[] = "BtDebug";

// A line with no text after the function name.
inline void debug(const char* source, const char* function) {
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s:%s() ", source, function);
}

__attribute__((format(printf, 3, 4))) inline void debug(const char* source, const char* function,
                                                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    addons::LogText text(format, args);
    va_end(args);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s:%s() %s", source, function, text.c_str());
}

}  // namespace cert
