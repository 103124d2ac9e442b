#pragma once
// The modem's power state, as the power driver reports it in sysfs. The check is advisory: it
// only logs, and initialisation goes on whatever it finds.

namespace ostrel {

inline constexpr const char kCpPowerStatePath[] = "/sys/devices/platform/xmm_power/state";

// Reads the power-state file and logs when it cannot be read or does not say "ON" anywhere in
// its text. Returns whether the modem reported itself powered.
bool check_cp_power();

}  // namespace ostrel
