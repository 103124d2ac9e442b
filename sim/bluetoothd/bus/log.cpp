/*
 * Writes a prefix, the formatted text and a newline, so callers leave the newline out of their
 * format.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace addons::bluetoothd {

void log_line(const char* format, ...) {
    std::fputs("bluetoothd-sim: ", stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace addons::bluetoothd
