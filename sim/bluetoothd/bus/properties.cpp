/*
 * Writes property lists and arbitrary values into D-Bus messages through libdbus iterators.
 * Containers are opened, filled and closed from the outside in and back, as a parent iterator may
 * not be used while its child is open.
 */
#include "properties.h"

namespace addons::bluetoothd {

bool append_properties(DBusMessage* message, const std::vector<Property>& properties) {
    DBusMessageIter iter;
    DBusMessageIter dict;
    dbus_message_iter_init_append(message, &iter);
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
            // libdbus reads a boolean through the pointer as a 32-bit dbus_bool_t, so the address
            // of a C++ bool would not do.
            dbus_bool_t b = std::get<bool>(property.value);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
        }
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&dict, &entry);
    }
    return dbus_message_iter_close_container(&iter, &dict);
}

// Copies one value and calls itself for the contents of containers. It does not advance `from`;
// the caller steps on.
bool copy_value(DBusMessageIter* from, DBusMessageIter* to) {
    int type = dbus_message_iter_get_arg_type(from);
    if (dbus_type_is_basic(type)) {
        DBusBasicValue value;
        dbus_message_iter_get_basic(from, &value);
        return dbus_message_iter_append_basic(to, type, &value);
    }
    DBusMessageIter in;
    DBusMessageIter out;
    dbus_message_iter_recurse(from, &in);
    // Arrays and variants name their contents' type (an empty array too); structures and
    // entries do not.
    std::string contents;
    if (type == DBUS_TYPE_ARRAY || type == DBUS_TYPE_VARIANT) {
        char* signature = dbus_message_iter_get_signature(type == DBUS_TYPE_ARRAY ? from : &in);
        if (!signature) return false;
        // An array's own signature starts with "a", which is skipped: "a{sv}" gives "{sv}". For a
        // variant, the signature is read from the value inside, so it is used whole.
        contents = type == DBUS_TYPE_ARRAY ? signature + 1 : signature;
        dbus_free(signature);
    }
    bool ok = dbus_message_iter_open_container(to, type,
                                               contents.empty() ? nullptr : contents.c_str(), &out);
    if (!ok) return false;
    while (ok && dbus_message_iter_get_arg_type(&in) != DBUS_TYPE_INVALID) {
        ok = copy_value(&in, &out);
        dbus_message_iter_next(&in);
    }
    if (!ok) {
        // A half-filled container is abandoned, not closed; libdbus requires one of the two before
        // the iterator is given up.
        dbus_message_iter_abandon_container(to, &out);
        return false;
    }
    return dbus_message_iter_close_container(to, &out);
}

}  // namespace addons::bluetoothd
