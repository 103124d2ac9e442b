#include "gatt_control.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "bt_uuid.h"
#include "gatt/gatt_server.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

MessagePtr NoSuchAdapter(DBusMessage* call) {
    return ErrorReply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
}

// The remote device a GATT control call acts as, or the error reply that ends the call.
struct Peer {
    Adapter* adapter = nullptr;
    RemoteDevice* device = nullptr;
    MessagePtr error;
};

Peer FindPeer(Daemon& daemon, DBusMessage* call, const char* pattern, const char* address,
              bool must_be_connected) {
    Peer peer;
    peer.adapter = daemon.find_adapter(pattern);
    if (!peer.adapter) {
        peer.error = NoSuchAdapter(call);
        return peer;
    }
    auto canonical = CanonicalAddress(address);
    if (!canonical) {
        peer.error = ErrorReply(call, "org.bluez.Error.InvalidArguments", "Invalid address");
        return peer;
    }
    peer.device = peer.adapter->find_device(*canonical);
    if (!peer.device) {
        peer.error = ErrorReply(call, "org.bluez.Error.DoesNotExist", "Device does not exist");
    } else if (must_be_connected && !peer.device->connected) {
        peer.error = ErrorReply(call, "org.bluez.Error.NotConnected", "Not connected");
    }
    return peer;
}

void AppendBytes(DBusMessageIter* iter, const uint8_t* bytes, size_t len) {
    static const uint8_t kNone = 0;
    const uint8_t* p = len != 0 ? bytes : &kNone;
    DBusMessageIter array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &array);
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(len));
    dbus_message_iter_close_container(iter, &array);
}

void AppendString(DBusMessageIter* iter, const std::string& text) {
    const char* p = text.c_str();
    dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &p);
}

std::vector<uint8_t> ReadBytes(DBusMessageIter* iter) {
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    const uint8_t* bytes = nullptr;
    int len = 0;
    dbus_message_iter_get_fixed_array(&array, &bytes, &len);
    return std::vector<uint8_t>(bytes, bytes + len);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", b);
        text += pair;
    }
    return text;
}

// A callback's name for the table: its dynamic symbol when the object that holds it exports
// it, else the object's file name and the offset in it.
std::string CallbackName(btd_attribute_cb callback) {
    if (!callback) return "";
    void* address = reinterpret_cast<void*>(callback);
    Dl_info info;
    char text[64];
    if (dladdr(address, &info) == 0 || !info.dli_fname) {
        std::snprintf(text, sizeof text, "%p", address);
        return text;
    }
    if (info.dli_sname && info.dli_saddr == address) return info.dli_sname;
    const char* slash = std::strrchr(info.dli_fname, '/');
    std::snprintf(text, sizeof text, "+0x%zx",
                  static_cast<size_t>(static_cast<const char*>(address) -
                                      static_cast<const char*>(info.dli_fbase)));
    return std::string(slash ? slash + 1 : info.dli_fname) + text;
}

MessagePtr ReadAttribute(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    dbus_uint16_t handle = 0, offset = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_UINT16, &handle, DBUS_TYPE_UINT16, &offset, DBUS_TYPE_INVALID);
    Peer peer = FindPeer(daemon, call, pattern, address, true);
    if (peer.error) return std::move(peer.error);
    AttResult result = peer.adapter->gatt().read(*peer.device, handle, offset);
    if (result.error) {
        Log("gatt: %s: %s reads 0x%04X at %u: ATT error 0x%02X", peer.adapter->name().c_str(),
            peer.device->address.c_str(), handle, offset, result.error);
    } else {
        Log("gatt: %s: %s reads 0x%04X at %u: %s", peer.adapter->name().c_str(),
            peer.device->address.c_str(), handle, offset, Hex(result.value).c_str());
    }
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply.get(), &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_BYTE, &result.error);
    AppendBytes(&iter, result.value.data(), result.value.size());
    return reply;
}

MessagePtr WriteAttribute(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    dbus_uint16_t handle = 0;
    DBusMessageIter iter;
    dbus_message_iter_init(call, &iter);
    dbus_message_iter_get_basic(&iter, &pattern);
    dbus_message_iter_next(&iter);
    dbus_message_iter_get_basic(&iter, &address);
    dbus_message_iter_next(&iter);
    dbus_message_iter_get_basic(&iter, &handle);
    dbus_message_iter_next(&iter);
    std::vector<uint8_t> value = ReadBytes(&iter);
    Peer peer = FindPeer(daemon, call, pattern, address, true);
    if (peer.error) return std::move(peer.error);
    uint8_t error = peer.adapter->gatt().write(*peer.device, handle, value);
    Log("gatt: %s: %s writes 0x%04X: %s: ATT error 0x%02X", peer.adapter->name().c_str(),
        peer.device->address.c_str(), handle, Hex(value).c_str(), error);
    MessagePtr reply(dbus_message_new_method_return(call));
    if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &error, DBUS_TYPE_INVALID);
    return reply;
}

MessagePtr ListAttributes(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return NoSuchAdapter(call);
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(qsiiaysst)", &array);
    for (const attribute* attr : adapter->gatt().database().records()) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        dbus_uint16_t handle = attr->handle;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &handle);
        char type[BT_UUID_STRING_LENGTH];
        if (bt_uuid_to_string(&attr->uuid, type, sizeof type) != 0) type[0] = '\0';
        AppendString(&entry, type);
        dbus_int32_t read_reqs = attr->read_reqs;
        dbus_int32_t write_reqs = attr->write_reqs;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &read_reqs);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &write_reqs);
        AppendBytes(&entry, attr->data, attr->data ? static_cast<size_t>(attr->len) : 0);
        AppendString(&entry, CallbackName(attr->read_cb));
        AppendString(&entry, CallbackName(attr->write_cb));
        dbus_uint64_t data = reinterpret_cast<uintptr_t>(attr->cb_user_data);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT64, &data);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

MessagePtr SetClientConfig(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    dbus_uint16_t handle = 0, value = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_UINT16, &handle, DBUS_TYPE_UINT16, &value, DBUS_TYPE_INVALID);
    // A configuration is the peer's, kept while it is away, as for a bonded device.
    Peer peer = FindPeer(daemon, call, pattern, address, false);
    if (peer.error) return std::move(peer.error);
    peer.adapter->gatt().client_configs().set(peer.device->address, handle, value);
    Log("gatt: %s: %s configures 0x%04X: 0x%04X", peer.adapter->name().c_str(),
        peer.device->address.c_str(), handle, value);
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr SetIndicationStatus(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    unsigned char status = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
    Peer peer = FindPeer(daemon, call, pattern, address, false);
    if (peer.error) return std::move(peer.error);
    peer.device->indication_status = status;
    Log("gatt: %s: %s answers indications with status 0x%02X", peer.adapter->name().c_str(),
        peer.device->address.c_str(), status);
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr Deliveries(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return NoSuchAdapter(call);
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(ssqay)", &array);
    for (const Delivery& delivery : adapter->gatt().queue().deliveries()) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        AppendString(&entry, delivery.address);
        AppendString(&entry, delivery.kind);
        dbus_uint16_t handle = delivery.handle;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &handle);
        AppendBytes(&entry, delivery.value.data(), delivery.value.size());
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

MessagePtr ClearDeliveries(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return NoSuchAdapter(call);
    adapter->gatt().queue().clear_deliveries();
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr ServerState(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return NoSuchAdapter(call);
    GattServer& server = adapter->gatt();
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    AppendString(&iter, GattStateName(server.state()));
    dbus_uint32_t invalidations = server.invalidations();
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &invalidations);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(uqs)", &array);
    for (const SdpRecord& record : server.sdp_records()) {
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        dbus_uint32_t handle = record.record;
        dbus_uint16_t service = record.service;
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &handle);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &service);
        AppendString(&entry, record.name);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

}  // namespace

std::vector<MethodEntry> GattControlMethods(Daemon& daemon) {
    auto bind = [&daemon](MessagePtr (*method)(Daemon&, DBusMessage*)) {
        return [&daemon, method](DBusMessage* call) { return method(daemon, call); };
    };
    return {
        {"ReadAttribute", "ssqq", "yay", bind(ReadAttribute)},
        {"WriteAttribute", "ssqay", "y", bind(WriteAttribute)},
        {"ListAttributes", "s", "a(qsiiaysst)", bind(ListAttributes)},
        {"SetClientConfig", "ssqq", "", bind(SetClientConfig)},
        {"SetIndicationStatus", "ssy", "", bind(SetIndicationStatus)},
        {"Deliveries", "s", "a(ssqay)", bind(Deliveries)},
        {"ClearDeliveries", "s", "", bind(ClearDeliveries)},
        {"GattServer", "s", "sua(uqs)", bind(ServerState)},
    };
}

}  // namespace addons::bluetoothd
