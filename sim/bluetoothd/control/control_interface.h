#pragma once
// The stand-in's control interface "org.bluez.sim.Control" on "/org/bluez/sim", for tests and
// people (bluetoothd-sim-ctl speaks it): adapters and remote devices come and go, agents are
// called with chosen arguments, released, and the daemon leaves the bus.
#include <functional>

#include "bus_names.h"
#include "daemon.h"

namespace addons::bluetoothd {

// `leave` is called (after the Leave call was answered) to take the daemon off the bus.
InterfaceTable control_interface(Daemon& daemon, std::function<void()> leave);

}  // namespace addons::bluetoothd
