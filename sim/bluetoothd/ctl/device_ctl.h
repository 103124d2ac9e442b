#pragma once
// The device commands of bluetoothd-sim-ctl: a remote device's link and transmit power, its
// connection and disconnection, and a raw "PropertyChanged" from it.
#include <optional>
#include <string>
#include <vector>

namespace addons::bluetoothd {

// The lines the commands add to the client's usage text.
const char* device_ctl_usage();

// Runs `command` when it is a device command and returns the exit status (0 success, 1 an error
// reply, 2 a usage error); nullopt for any other command.
std::optional<int> run_device_ctl_command(const std::string& command,
                                          const std::vector<std::string>& args);

}  // namespace addons::bluetoothd
