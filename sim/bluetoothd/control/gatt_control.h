#pragma once
// The GATT part of the control interface: the remote ATT client of simulated devices (reads,
// writes, client configurations), the attribute database as a table, what notifications and
// indications reached which peer, and the GATT server's state.
#include <vector>

#include "daemon.h"

namespace addons::bluetoothd {

std::vector<MethodEntry> gatt_control_methods(Daemon& daemon);

}  // namespace addons::bluetoothd
