#pragma once
// What plug-ins log reaches the stand-in's log: every Android log line written in the process
// (liblog's minimum priority lowered to verbose, so debug lines always appear) as
// "log: <P>/<tag>: <text>", and the daemon's error() as "error: <text>".
#include <cstdarg>

namespace addons::bluetoothd {

// Installs the stand-in's liblog logger and lowers the minimum priority to verbose.
void install_android_logger();
// Lowers the minimum priority to verbose and installs the stand-in's logger again: a plug-in's
// load-time code (the host setting from ANDROID_LOG_TAGS) may have raised the one or replaced the
// other with a tag filter of its own image.
void keep_every_android_log_line();

// The daemon's error(): one line "error: <text>".
void log_error(const char* format, va_list args);

}  // namespace addons::bluetoothd
