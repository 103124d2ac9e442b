// "org.bluez.Manager" on "/": which adapters there are and which is the default.
#include "daemon.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

// Returns null when libdbus cannot allocate the reply, so the path is appended only to a real
// message.
MessagePtr path_reply(DBusMessage* call, const std::string& path) {
    MessagePtr reply(dbus_message_new_method_return(call));
    const char* p = path.c_str();
    if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    return reply;
}

MessagePtr no_such_adapter(DBusMessage* call) {
    return error_reply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
}

}  // namespace

// The handlers hold the daemon by reference and read its adapters on each call, so the table needs
// no update as adapters come and go.
InterfaceTable manager_interface(Daemon& daemon) {
    InterfaceTable manager{kManagerInterface, {}, {}};
    manager.methods.push_back(
        {"DefaultAdapter", "", "o", [&daemon](DBusMessage* call) {
             // An empty pattern asks find_adapter for the first adapter in the list, or null when
             // there is none.
             Adapter* adapter = daemon.find_adapter("");
             log_line("DefaultAdapter from %s: %s", dbus_message_get_sender(call),
                      adapter ? adapter->path().c_str() : "none");
             return adapter ? path_reply(call, adapter->path()) : no_such_adapter(call);
         }});
    manager.methods.push_back(
        {"FindAdapter", "s", "o", [&daemon](DBusMessage* call) {
             // Stays empty if the call carries no string, so such a call ends in NoSuchAdapter
             // just like an empty pattern.
             const char* pattern = "";
             dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
             // An empty pattern names no adapter (the default adapter has its own method).
             Adapter* adapter = *pattern ? daemon.find_adapter(pattern) : nullptr;
             log_line("FindAdapter \"%s\" from %s: %s", pattern, dbus_message_get_sender(call),
                      adapter ? adapter->path().c_str() : "none");
             return adapter ? path_reply(call, adapter->path()) : no_such_adapter(call);
         }});
    manager.methods.push_back(
        {"ListAdapters", "", "ao", [&daemon](DBusMessage* call) {
             MessagePtr reply(dbus_message_new_method_return(call));
             if (!reply) return reply;
             DBusMessageIter iter;
             DBusMessageIter array;
             dbus_message_iter_init_append(reply.get(), &iter);
             // The element type is given when the array is opened, so having no adapters yields a
             // valid empty array, not an error.
             dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "o", &array);
             for (const auto& adapter : daemon.adapters()) {
                 // Appended in the order the adapters were added, which puts the default first.
                 // libdbus copies the string, so p only has to last for the append.
                 const char* p = adapter->path().c_str();
                 dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &p);
             }
             dbus_message_iter_close_container(&iter, &array);
             return reply;
         }});
    // Declares the signals that add_adapter and remove_adapter send from "/", with an adapter's
    // object path as the one argument.
    manager.signals = {
        {"AdapterAdded", "o"}, {"AdapterRemoved", "o"}, {"DefaultAdapterChanged", "o"}};
    return manager;
}

}  // namespace addons::bluetoothd
