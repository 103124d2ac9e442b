#include "properties.h"

namespace addons::bluetoothd {

bool AppendProperties(DBusMessage* message, const std::vector<Property>& properties) {
    DBusMessageIter iter;
    DBusMessageIter dict;
    dbus_message_iter_init_append(message, &iter);
    // The signature is that of one element, without the leading "a". An empty list still gives a
    // valid, empty dictionary.
    if (!dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &dict)) return false;
    for (const auto& property : properties) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        const char* name = property.name.c_str();
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
        if (const auto* text = std::get_if<std::string>(&property.value)) {
            const char* p = text->c_str();
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &p);
        } else {
            // dbus_bool_t is 32 bits wide, so the address of a C++ bool must not be passed in its
            // place.
            dbus_bool_t b = std::get<bool>(property.value);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
        }
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
    }
    return dbus_message_iter_close_container(&iter, &dict);
}

}  // namespace addons::bluetoothd
