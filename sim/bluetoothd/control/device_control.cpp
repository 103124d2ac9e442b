#include "device_control.h"

#include "address.h"
#include "properties.h"

namespace addons::bluetoothd {

namespace {

// The adapter and device named by a call's first two arguments, or the error reply.
struct Target {
    Adapter* adapter = nullptr;
    RemoteDevice* device = nullptr;
    MessagePtr error;
};

Target find_target(Daemon& daemon, DBusMessage* call, DBusMessageIter* iter) {
    const char* pattern = nullptr;
    const char* address = nullptr;
    dbus_message_iter_init(call, iter);
    dbus_message_iter_get_basic(iter, &pattern);
    dbus_message_iter_next(iter);
    dbus_message_iter_get_basic(iter, &address);
    dbus_message_iter_next(iter);
    Target target;
    target.adapter = daemon.find_adapter(pattern);
    if (!target.adapter) {
        target.error = error_reply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
        return target;
    }
    auto canonical = canonical_address(address);
    if (!canonical) {
        target.error = error_reply(call, "org.bluez.Error.InvalidArguments", "Invalid address");
        return target;
    }
    target.device = target.adapter->find_device(*canonical);
    if (!target.device) {
        target.error = error_reply(call, "org.bluez.Error.DoesNotExist", "Device does not exist");
    }
    return target;
}

MessagePtr empty_reply(DBusMessage* call) {
    return MessagePtr(dbus_message_new_method_return(call));
}

}  // namespace

std::vector<MethodEntry> device_control_methods(Daemon& daemon) {
    std::vector<MethodEntry> m;

    m.push_back({"SetDeviceLink", "sssu", "", [&daemon](DBusMessage* call) {
                     DBusMessageIter iter;
                     Target target = find_target(daemon, call, &iter);
                     if (target.error) return std::move(target.error);
                     const char* kind = nullptr;
                     dbus_uint32_t security = 0;
                     dbus_message_iter_get_basic(&iter, &kind);
                     dbus_message_iter_next(&iter);
                     dbus_message_iter_get_basic(&iter, &security);
                     auto link = parse_link_kind(kind);
                     if (!link || security < 1 || security > 3) {
                         return error_reply(call, "org.bluez.Error.InvalidArguments",
                                            !link ? "Unknown link kind" : "Security is 1 to 3");
                     }
                     daemon.set_device_link(*target.adapter, *target.device, *link,
                                            static_cast<int>(security));
                     return empty_reply(call);
                 }});

    m.push_back({"SetTxPower", "ssn", "", [&daemon](DBusMessage* call) {
                     DBusMessageIter iter;
                     Target target = find_target(daemon, call, &iter);
                     if (target.error) return std::move(target.error);
                     dbus_int16_t level = 0;
                     dbus_message_iter_get_basic(&iter, &level);
                     if (level < -128 || level > 127) {
                         return error_reply(call, "org.bluez.Error.InvalidArguments",
                                            "The level is -128 to 127");
                     }
                     daemon.set_tx_power(*target.adapter, *target.device,
                                         static_cast<int8_t>(level));
                     return empty_reply(call);
                 }});

    m.push_back({"Connect", "ss", "o", [&daemon](DBusMessage* call) {
                     DBusMessageIter iter;
                     Target target = find_target(daemon, call, &iter);
                     if (target.error) return std::move(target.error);
                     daemon.connect_device(*target.adapter, *target.device);
                     MessagePtr reply = empty_reply(call);
                     const char* path = target.device->path.c_str();
                     if (reply) {
                         dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &path,
                                                  DBUS_TYPE_INVALID);
                     }
                     return reply;
                 }});

    m.push_back({"Disconnect", "ss", "", [&daemon](DBusMessage* call) {
                     DBusMessageIter iter;
                     Target target = find_target(daemon, call, &iter);
                     if (target.error) return std::move(target.error);
                     daemon.disconnect_device(*target.adapter, *target.device);
                     return empty_reply(call);
                 }});

    m.push_back({"EmitDeviceProperty", "sssv", "", [&daemon](DBusMessage* call) {
                     DBusMessageIter iter;
                     Target target = find_target(daemon, call, &iter);
                     if (target.error) return std::move(target.error);
                     const char* name = nullptr;
                     dbus_message_iter_get_basic(&iter, &name);
                     dbus_message_iter_next(&iter);
                     DBusMessageIter value = iter;
                     bool sent = daemon.emit_device_property(
                         *target.device, name, [&value](DBusMessageIter* to) -> std::string {
                             DBusMessageIter inner;
                             dbus_message_iter_recurse(&value, &inner);
                             char* signature = dbus_message_iter_get_signature(&inner);
                             std::string text = signature ? signature : "";
                             dbus_free(signature);
                             if (text.empty() || !copy_value(&value, to)) return "";
                             return "(variant " + text + ")";
                         });
                     if (!sent) return error_reply(call, "org.bluez.Error.Failed", "Out of memory");
                     return empty_reply(call);
                 }});
    return m;
}

}  // namespace addons::bluetoothd
