// "org.bluez.Adapter" on every adapter path: agent registration and pairing.
#include "address.h"
#include "daemon.h"
#include "log.h"
#include "pairing.h"
#include "properties.h"

namespace addons::bluetoothd {

namespace {

MessagePtr FailureReply(DBusMessage* call, const Failure& failure) {
    return ErrorReply(call, failure.name, failure.text);
}

MessagePtr EmptyReply(DBusMessage* call) {
    return MessagePtr(dbus_message_new_method_return(call));
}

}  // namespace

InterfaceTable AdapterInterface(Daemon& daemon, const std::string& adapter_path) {
    InterfaceTable iface{kAdapterInterface, {}, {}};
    // Handlers look their adapter up by path: a call may race with its removal.
    auto adapter_of = [&daemon, adapter_path]() { return daemon.adapter_by_path(adapter_path); };
    auto no_adapter = [](DBusMessage* call) {
        return ErrorReply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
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
             Log("%s: RegisterAgent %s \"%s\" from %s", adapter->name().c_str(), path, capability,
                 sender);
             auto registered = daemon.register_agent(*adapter, AgentRef{sender, path, capability});
             if (!registered) {
                 Log("%s: RegisterAgent refused: %s", adapter->name().c_str(),
                     registered.error().text.c_str());
                 return FailureReply(call, registered.error());
             }
             return EmptyReply(call);
         }});

    iface.methods.push_back(
        {"UnregisterAgent", "o", "", [&daemon, adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             const char* path = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
             auto unregistered =
                 daemon.unregister_agent(*adapter, dbus_message_get_sender(call), path);
             if (!unregistered) return FailureReply(call, unregistered.error());
             return EmptyReply(call);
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
             Log("%s: CreatePairedDevice %s agent %s \"%s\" from %s", adapter->name().c_str(),
                 address_text, agent_path, capability, sender);
             auto address = CanonicalAddress(address_text);
             RemoteDevice* device = address ? adapter->find_device(*address) : nullptr;
             auto may_pair = [&]() -> Result<void, Failure> {
                 if (!address || !IsKnownCapability(capability)) {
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
                 Log("%s: CreatePairedDevice refused: %s \"%s\"", adapter->name().c_str(),
                     failure.name.c_str(), failure.text.c_str());
                 return FailureReply(call, failure);
             }
             StartPairing(daemon, *adapter, call, AgentRef{sender, agent_path, capability},
                          *address);
             return MessagePtr();  // answered when the pairing ends
         }});

    iface.methods.push_back(
        {"GetProperties", "", "a{sv}", [adapter_of, no_adapter](DBusMessage* call) {
             Adapter* adapter = adapter_of();
             if (!adapter) return no_adapter(call);
             MessagePtr reply = EmptyReply(call);
             if (reply) {
                 AppendProperties(reply.get(),
                                  {{"Address", adapter->address()}, {"Name", adapter->name()}});
             }
             return reply;
         }});

    iface.signals = {{"DeviceCreated", "o"}, {"DeviceRemoved", "o"}, {"PropertyChanged", "sv"}};
    return iface;
}

}  // namespace addons::bluetoothd
