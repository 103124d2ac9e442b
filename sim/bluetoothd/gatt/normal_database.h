#pragma once
// The daemon's own GATT services, which every adapter's server holds unless it was started
// empty: generic access (0x1800) at 0x0001-0x0007 and generic attribute (0x1801) at
// 0x0010-0x0013. The layout is in the README.
#include <cstdint>
#include <string>

#include "gatt/attribute_database.h"

namespace addons::bluetoothd {

inline constexpr uint16_t kDeviceNameHandle = 0x0003;
inline constexpr uint16_t kServiceChangedHandle = 0x0012;
inline constexpr uint16_t kServiceChangedCccHandle = 0x0013;

// Adds the services to `database` (which should hold nothing at their handles); the device
// name characteristic carries `device_name`.
void add_normal_database(AttributeDatabase& database, const std::string& device_name);

}  // namespace addons::bluetoothd
