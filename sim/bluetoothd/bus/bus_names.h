#pragma once
// The names the stand-in is known by on the bus: the daemon's well-known name, and the path and
// name of the control interface that the control surface serves and its clients call.
namespace addons::bluetoothd {

inline constexpr const char kBusName[] = "org.bluez";
inline constexpr const char kControlPath[] = "/org/bluez/sim";
inline constexpr const char kControlInterface[] = "org.bluez.sim.Control";

}  // namespace addons::bluetoothd
