// "org.bluez.Adapter" on every adapter path: agent registration and pairing.
#include "address.h"
#include "daemon.h"
#include "log.h"
#include "pairing.h"
#include "properties.h"

namespace addons::bluetoothd {

namespace {

MessagePtr failure_reply(DBusMessage* call, const Failure& failure) {
    return error_reply(call, failure.name, failure.text);
}

MessagePtr empty_reply(DBusMessage* call) {
    return MessagePtr(dbus_message_new_method_return(call));
}

}  // namespace

InterfaceTable adapter_interface(Daemon& daemon, const std::string& adapter_path) {
    InterfaceTable iface{kAdapterInterface, {}, {}};
    // Handlers look their adapter up by path: a call may race with its removal.
    auto adapter_of = [&daemon, adapter_path]() { return daemon.adapter_by_path(adapter_path); };
    auto no_adapter = [](DBusMessage* call) {
        return error_reply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
    };

    iface.methods.push_back(
        {"RegisterAgent", "os", "", [&daemon, adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             const char* path = nullptr;
             const char* capability = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING,
                                   &capability, DBUS_TYPE_INVALID);
             const char* sender = dbus_message_get_sender(call);
             log_line("%s: RegisterAgent %s \"%s\" from %s", adapter->name().c_str(), path,
                      capability, sender);
             auto registered = daemon.register_agent(*adapter, AgentRef{sender, path, capability});
             if (!registered) {
                 log_line("%s: RegisterAgent refused: %s", adapter->name().c_str(),
                          registered.error().text.c_str());
                 return failure_reply(call, registered.error());
             }
             return empty_reply(call);
         }});

    iface.methods.push_back(
        {"UnregisterAgent", "o", "", [&daemon, adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             const char* path = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
             auto unregistered =
                 daemon.unregister_agent(*adapter, dbus_message_get_sender(call), path);
             if (!unregistered) return failure_reply(call, unregistered.error());
             return empty_reply(call);
         }});

    iface.methods.push_back(
        {"CreatePairedDevice", "sos", "o", [&daemon, adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             const char* address_text = nullptr;
             const char* agent_path = nullptr;
             const char* capability = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &address_text,
                                   DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING,
                                   &capability, DBUS_TYPE_INVALID);
             const char* sender = dbus_message_get_sender(call);
             log_line("%s: CreatePairedDevice %s agent %s \"%s\" from %s", adapter->name().c_str(),
                      address_text, agent_path, capability, sender);
             auto address = canonical_address(address_text);
             RemoteDevice* device = address ? adapter->find_device(*address) : nullptr;
             auto may_pair = [&]() -> Result<void, Failure> {
                 if (!address || !is_known_capability(capability)) {
                     return unexpected(Failure{"org.bluez.Error.InvalidArguments",
                                               "Invalid arguments in method call"});
                 }
                 if (adapter->pairing_agent()) {
                     return unexpected(
                         Failure{"org.bluez.Error.InProgress", "Bonding in progress"});
                 }
                 // Nothing answers the page: a device not added is not in range.
                 if (!device) {
                     return unexpected(
                         Failure{"org.bluez.Error.ConnectionAttemptFailed", "Host is down"});
                 }
                 if (device->paired) {
                     return unexpected(Failure{"org.bluez.Error.AlreadyExists", "Already Exists"});
                 }
                 return {};
             }();
             if (!may_pair) {
                 const Failure& failure = may_pair.error();
                 log_line("%s: CreatePairedDevice refused: %s \"%s\"", adapter->name().c_str(),
                          failure.name.c_str(), failure.text.c_str());
                 return failure_reply(call, failure);
             }
             start_pairing(daemon, *adapter, call, AgentRef{sender, agent_path, capability},
                           *address);
             return MessagePtr();  // answered when the pairing ends
         }});

    iface.methods.push_back(
        {"GetProperties", "", "a{sv}", [adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             MessagePtr reply = empty_reply(call);
             if (reply) {
                 append_properties(reply.get(),
                                   {{"Address", adapter->address()}, {"Name", adapter->name()}});
             }
             return reply;
         }});

    iface.signals = {{"DeviceCreated", "o"}, {"DeviceRemoved", "o"}, {"PropertyChanged", "sv"}};
    return iface;
}

}  // namespace addons::bluetoothd
