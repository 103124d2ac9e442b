#pragma once
// The plug-in's two kinds of log line. Debug lines go to the Android log at debug priority with
// the tag "BtDebug" as "<source>:<function>() <text>"; error lines go through the daemon's
// error() as "[<source>:<function>()] <text>". <source> is the path of the file that logs,
// without its extension, as the phone's build names it. Formatting a line never allocates in a
// way that could end the daemon (LogText).
#include <android/log.h>

#include <cstdarg>

#include "btd_plugin.h"
#include "log_text.h"

namespace vexa {

inline constexpr char kMainSource[] = "external/bluetooth/bluez/vexa/main";
inline constexpr char kServerSource[] = "external/bluetooth/bluez/vexa/server";
inline constexpr char kLogTag[] = "BtDebug";

// The two lines from a va_list, for wrappers that fix the source.
inline void vdebug(const char* source, const char* function, const char* format, va_list args) {
    addons::LogText text(format, args);
    __android_log_print(ANDROID_LOG_DEBUG, kLogTag, "%s:%s() %s", source, function, text.c_str());
}

inline void verror(const char* source, const char* function, const char* format, va_list args) {
    addons::LogText text(format, args);
    error("[%s:%s()] %s", source, function, text.c_str());
}

__attribute__((format(printf, 3, 4))) inline void debug(const char* source, const char* function,
                                                        const char* format, ...) {
    va_list args;
    va_start(args, format);
    vdebug(source, function, format, args);
    va_end(args);
}

}  // namespace vexa
