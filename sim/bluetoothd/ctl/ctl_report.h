#pragma once
// How bluetoothd-sim-ctl reports, for all its commands alike: results on standard output; a
// failure as one line "bluetoothd-sim-ctl: COMMAND: WHAT" on standard error with status 1; a
// usage error as its reason and the usage on standard error with status 2.
#include <cstdio>
#include <string>

namespace addons::bluetoothd {

// The whole usage text of the client (ctl_main.cpp).
void ctl_usage(std::FILE* to);

inline int ctl_failure(const std::string& command, const std::string& what) {
    std::fprintf(stderr, "bluetoothd-sim-ctl: %s: %s\n", command.c_str(), what.c_str());
    return 1;
}

inline int ctl_usage_error(const std::string& reason) {
    std::fprintf(stderr, "bluetoothd-sim-ctl: %s\n", reason.c_str());
    ctl_usage(stderr);
    return 2;
}

}  // namespace addons::bluetoothd
