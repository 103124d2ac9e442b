#pragma once
// The GATT commands of bluetoothd-sim-ctl: a simulated device's reads and writes, its client
// configurations and indication answers, the attribute table, deliveries and the server state.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace addons::bluetoothd {

// The lines the commands add to the client's usage text.
const char* gatt_ctl_usage();

// Runs `command` with its arguments when it is a GATT command and returns the exit status (0
// success, 1 an error reply or an ATT error, 2 a usage error); nullopt for any other command.
std::optional<int> run_gatt_ctl_command(const std::string& command,
                                        const std::vector<std::string>& args);

}  // namespace addons::bluetoothd
