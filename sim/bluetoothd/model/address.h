#pragma once
// Bluetooth device addresses as the daemon writes them: six hexadecimal pairs separated by
// colons, upper case ("00:11:22:33:44:55").
#include <optional>
#include <string>

namespace addons::bluetoothd {

// The address in canonical (upper-case) form, or nullopt if `text` is not an address.
std::optional<std::string> canonical_address(const std::string& text);

// The last element of a device's object path: "dev_00_11_22_33_44_55".
std::string device_node_name(const std::string& canonical_address);

}  // namespace addons::bluetoothd
