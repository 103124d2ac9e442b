#pragma once
// Property dictionaries (a{sv}) as the daemon's GetProperties methods return them, and property
// values passed on unchanged.
#include <dbus/dbus.h>

#include <string>
#include <variant>
#include <vector>

namespace addons::bluetoothd {

using PropertyValue = std::variant<std::string, bool>;
struct Property {
    std::string name;
    PropertyValue value;
};

// Appends the properties as one a{sv} argument; false when out of memory.
bool append_properties(DBusMessage* message, const std::vector<Property>& properties);

// Appends a copy of the value at `from` (any type, containers included) to `to`; false when out
// of memory.
bool copy_value(DBusMessageIter* from, DBusMessageIter* to);

}  // namespace addons::bluetoothd
