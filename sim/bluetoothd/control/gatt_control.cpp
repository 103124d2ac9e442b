#include "gatt_control.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address.h"
#include "bt_uuid.h"
#include "gatt/gatt_server.h"
#include "hex_text.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

MessagePtr no_such_adapter(DBusMessage* call) {
    return error_reply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
}

// The remote device a GATT control call acts as, or the error reply that ends the call.
struct Peer {
    Adapter* adapter = nullptr;
    RemoteDevice* device = nullptr;
    MessagePtr error;
};

Peer find_peer(Daemon& daemon, DBusMessage* call, const char* pattern, const char* address,
               bool must_be_connected) {
    Peer peer;
    peer.adapter = daemon.find_adapter(pattern);
    if (!peer.adapter) {
        peer.error = no_such_adapter(call);
        return peer;
    }
    auto canonical = canonical_address(address);
    if (!canonical) {
        peer.error = error_reply(call, "org.bluez.Error.InvalidArguments", "Invalid address");
        return peer;
    }
    peer.device = peer.adapter->find_device(*canonical);
    if (!peer.device) {
        peer.error = error_reply(call, "org.bluez.Error.DoesNotExist", "Device does not exist");
    } else if (must_be_connected && !peer.device->connected) {
        peer.error = error_reply(call, "org.bluez.Error.NotConnected", "Not connected");
    }
    return peer;
}

void append_bytes(DBusMessageIter* iter, const uint8_t* bytes, size_t len) {
    static const uint8_t kNone = 0;
    const uint8_t* p = len != 0 ? bytes : &kNone;
    DBusMessageIter array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &array);
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(len));
    dbus_message_iter_close_container(iter, &array);
}

void append_string(DBusMessageIter* iter, const std::string& text) {
    const char* p = text.c_str();
    dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &p);
}

std::vector<uint8_t> read_bytes(DBusMessageIter* iter) {
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    const uint8_t* bytes = nullptr;
    int len = 0;
    dbus_message_iter_get_fixed_array(&array, &bytes, &len);
    return std::vector<uint8_t>(bytes, bytes + len);
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    return addons::hex_text(bytes, addons::HexDigits::upper);
}

// A callback's name for the table: its dynamic symbol when the object that holds it exports
// it, else the object's file name and the offset in it.
std::string callback_name(btd_attribute_cb callback) {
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

MessagePtr read_attribute(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    dbus_uint16_t handle = 0, offset = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_UINT16, &handle, DBUS_TYPE_UINT16, &offset, DBUS_TYPE_INVALID);
    Peer peer = find_peer(daemon, call, pattern, address, true);
    if (peer.error) return std::move(peer.error);
    AttResult result = peer.adapter->gatt().read(*peer.device, handle, offset);
    if (result.error) {
        log_line("gatt: %s: %s reads 0x%04X at %u: ATT error 0x%02X", peer.adapter->name().c_str(),
                 peer.device->address.c_str(), handle, offset, result.error);
    } else {
        log_line("gatt: %s: %s reads 0x%04X at %u: %s", peer.adapter->name().c_str(),
                 peer.device->address.c_str(), handle, offset, hex_text(result.value).c_str());
    }
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    dbus_message_iter_init_append(reply.get(), &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_BYTE, &result.error);
    append_bytes(&iter, result.value.data(), result.value.size());
    return reply;
}

MessagePtr write_attribute(Daemon& daemon, DBusMessage* call) {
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
    std::vector<uint8_t> value = read_bytes(&iter);
    Peer peer = find_peer(daemon, call, pattern, address, true);
    if (peer.error) return std::move(peer.error);
    uint8_t error = peer.adapter->gatt().write(*peer.device, handle, value);
    log_line("gatt: %s: %s writes 0x%04X: %s: ATT error 0x%02X", peer.adapter->name().c_str(),
             peer.device->address.c_str(), handle, hex_text(value).c_str(), error);
    MessagePtr reply(dbus_message_new_method_return(call));
    if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &error, DBUS_TYPE_INVALID);
    return reply;
}

// The reply to a call whose one argument names an adapter: an array of structs (each
// `entry_signature`) that append_entries(adapter, array) fills.
template <typename AppendEntries>
MessagePtr adapter_array_reply(Daemon& daemon, DBusMessage* call, const char* entry_signature,
                               AppendEntries append_entries) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return no_such_adapter(call);
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, entry_signature, &array);
    append_entries(*adapter, &array);
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

MessagePtr list_attributes(Daemon& daemon, DBusMessage* call) {
    return adapter_array_reply(
        daemon, call, "(qsiiaysst)", [](Adapter& adapter, DBusMessageIter* array) {
            for (const attribute* attr : adapter.gatt().database().records()) {
                DBusMessageIter entry;
                dbus_message_iter_open_container(array, DBUS_TYPE_STRUCT, nullptr, &entry);
                dbus_uint16_t handle = attr->handle;
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &handle);
                char type[BT_UUID_STRING_LENGTH];
                if (bt_uuid_to_string(&attr->uuid, type, sizeof type) != 0) type[0] = '\0';
                append_string(&entry, type);
                dbus_int32_t read_reqs = attr->read_reqs;
                dbus_int32_t write_reqs = attr->write_reqs;
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &read_reqs);
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_INT32, &write_reqs);
                append_bytes(&entry, attr->data, attr->data ? static_cast<size_t>(attr->len) : 0);
                append_string(&entry, callback_name(attr->read_cb));
                append_string(&entry, callback_name(attr->write_cb));
                dbus_uint64_t data = reinterpret_cast<uintptr_t>(attr->cb_user_data);
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT64, &data);
                dbus_message_iter_close_container(array, &entry);
            }
        });
}

MessagePtr set_client_config(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    dbus_uint16_t handle = 0, value = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_UINT16, &handle, DBUS_TYPE_UINT16, &value, DBUS_TYPE_INVALID);
    // A configuration is the peer's, kept while it is away, as for a bonded device.
    Peer peer = find_peer(daemon, call, pattern, address, false);
    if (peer.error) return std::move(peer.error);
    peer.adapter->gatt().client_configs().set(peer.device->address, handle, value);
    log_line("gatt: %s: %s configures 0x%04X: 0x%04X", peer.adapter->name().c_str(),
             peer.device->address.c_str(), handle, value);
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr set_indication_status(Daemon& daemon, DBusMessage* call) {
    const char *pattern = nullptr, *address = nullptr;
    unsigned char status = 0;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING, &address,
                          DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
    Peer peer = find_peer(daemon, call, pattern, address, false);
    if (peer.error) return std::move(peer.error);
    peer.device->indication_status = status;
    log_line("gatt: %s: %s answers indications with status 0x%02X", peer.adapter->name().c_str(),
             peer.device->address.c_str(), status);
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr deliveries(Daemon& daemon, DBusMessage* call) {
    return adapter_array_reply(
        daemon, call, "(ssqay)", [](Adapter& adapter, DBusMessageIter* array) {
            for (const Delivery& delivery : adapter.gatt().queue().deliveries()) {
                DBusMessageIter entry;
                dbus_message_iter_open_container(array, DBUS_TYPE_STRUCT, nullptr, &entry);
                append_string(&entry, delivery.address);
                append_string(&entry, delivery.kind);
                dbus_uint16_t handle = delivery.handle;
                dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT16, &handle);
                append_bytes(&entry, delivery.value.data(), delivery.value.size());
                dbus_message_iter_close_container(array, &entry);
            }
        });
}

MessagePtr clear_deliveries(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return no_such_adapter(call);
    adapter->gatt().queue().clear_deliveries();
    return MessagePtr(dbus_message_new_method_return(call));
}

MessagePtr server_state(Daemon& daemon, DBusMessage* call) {
    const char* pattern = nullptr;
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
    Adapter* adapter = daemon.find_adapter(pattern);
    if (!adapter) return no_such_adapter(call);
    GattServer& server = adapter->gatt();
    MessagePtr reply(dbus_message_new_method_return(call));
    if (!reply) return reply;
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    append_string(&iter, gatt_state_name(server.state()));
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
        append_string(&entry, record.name);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

}  // namespace

std::vector<MethodEntry> gatt_control_methods(Daemon& daemon) {
    auto bind = [&daemon](MessagePtr (*method)(Daemon&, DBusMessage*)) {
        return [&daemon, method](DBusMessage* call) { return method(daemon, call); };
    };
    return {
        {"ReadAttribute", "ssqq", "yay", bind(read_attribute)},
        {"WriteAttribute", "ssqay", "y", bind(write_attribute)},
        {"ListAttributes", "s", "a(qsiiaysst)", bind(list_attributes)},
        {"SetClientConfig", "ssqq", "", bind(set_client_config)},
        {"SetIndicationStatus", "ssy", "", bind(set_indication_status)},
        {"Deliveries", "s", "a(ssqay)", bind(deliveries)},
        {"ClearDeliveries", "s", "", bind(clear_deliveries)},
        {"GattServer", "s", "sua(uqs)", bind(server_state)},
    };
}

}  // namespace addons::bluetoothd
