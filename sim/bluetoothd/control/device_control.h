#pragma once
// The device part of the control interface: a remote device's link (kind and security), its
// transmit power, its connection and disconnection, and raw "PropertyChanged" signals from it.
#include <vector>

#include "daemon.h"

namespace addons::bluetoothd {

std::vector<MethodEntry> device_control_methods(Daemon& daemon);

}  // namespace addons::bluetoothd
