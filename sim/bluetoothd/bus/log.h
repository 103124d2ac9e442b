#pragma once
// The stand-in's log: one readable line per thing it does, on standard output, flushed at once
// so that a reader on a pipe sees each line as it happens.
namespace addons::bluetoothd {

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace addons::bluetoothd
