#pragma once
// The services' log lines: the Android log under one tag, at debug or error priority. (The AT
// channel inside the library logs under its own tag.)
namespace addons::dovrril {

inline constexpr char kLogTag[] = "velmora-dovr-ril";

void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace addons::dovrril
