// The vexa server: on every adapter the interface "org.bluez.vexa", through which one registered
// application lays out GATT attributes in the daemon's database, pushes notifications and
// indications, and publishes SDP records; and the calls back to that application's agent
// ("org.bluez.vexa_agent") for reads and writes of its attributes, indication results and the
// transmit power of Low Energy devices that connect.
//
// Threads: none of its own. Every entry point (driver probe and remove, method handlers, the
// attribute, indication, transmit-power and signal callbacks) runs on the daemon's main loop, so
// the module state below needs no lock. ReadCB and WriteCB block that loop for up to 5000 ms.
//
// Who may call: before registration only Register passes the gate. Once an application has
// registered, the other methods answer only that application's bus name; any other caller gets
// "org.bluez.Error.NotAuthorized" and changes nothing, so no other local client can rewrite the
// application's attributes or push values to its peers. The registration is plug-in wide (one
// application for every adapter), while only the record of the adapter that took Register holds
// the agent: agent calls of an adapter whose record has none are not made (reads and writes fail
// with 0x80, indication results and transmit-power levels are dropped), each with an error line.
//
// Edge: entry points are noexcept and return the codes the daemon expects. Out of memory, an
// entry point fails as its caller can see (-ENOMEM from probe, an error reply or no reply from
// a method, 0x80 from an attribute callback, a dropped agent call) and leaves the state as it
// was: the plug-in's own allocations are the kind that report failure (g_try_malloc, nothrow
// new, LogText), never GLib's aborting g_malloc family.
#include "server.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bt_uuid.h"
#include "btd_plugin.h"
#include "dbus_handles.h"
#include "glib_handles.h"
#include "result.h"
#include "vexa_log.h"

namespace {

using addons::ConnectionPtr;
using addons::GCharPtr;
using addons::MessagePtr;
using addons::ScopedError;

constexpr char kInterface[] = "org.bluez.vexa";
constexpr char kAgentInterface[] = "org.bluez.vexa_agent";
constexpr char kDeviceInterface[] = "org.bluez.Device";
constexpr char kDaemonName[] = "org.bluez";
constexpr int kAgentCallTimeoutMs = 5000;
// The first application error code of ATT: every failure inside the plug-in.
constexpr uint8_t kAttFailure = ATT_ECODE_IO;

// Refused caller once an application has registered.
constexpr char kNotAuthorizedError[] = "org.bluez.Error.NotAuthorized";
constexpr char kNotAuthorizedText[] = "Not authorized";

__attribute__((format(printf, 2, 3))) void debug(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vexa::vdebug(vexa::kServerSource, function, format, args);
    va_end(args);
}

__attribute__((format(printf, 2, 3))) void fail(const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vexa::verror(vexa::kServerSource, function, format, args);
    va_end(args);
}

}  // namespace

// One per probed adapter, owned by the plug-in.
struct vexa_adapter {
    btd_adapter* adapter = nullptr;  // the daemon's; not owned
    ConnectionPtr conn;              // one reference to the system-bus connection
    GCharPtr agent_name;             // unique bus name of the application that registered here
    GCharPtr agent_path;             // its agent's object path
    guint watch_id = 0;              // the device property watch
};

// Created per accepted SendIndication, freed by the daemon's one call of ind_result_cb.
struct ind_result_data {
    vexa_adapter* record = nullptr;  // not owned; may be gone by the time the result comes
    uint32_t user_value = 0;
};

namespace {

// The module's state; nothing outside this block of functions touches it.
struct ServerState {
    std::vector<std::unique_ptr<vexa_adapter>> vexa_adapters;  // in probe order
    // Set by the first successful Register, never cleared while the plug-in is loaded.
    bool registered = false;
    // The bus name of that application: the only caller the methods answer from then on.
    GCharPtr registered_name;
};

ServerState state;

// Callbacks carry a record pointer the daemon may hand back after the adapter went (an
// indication still pending when the adapter is removed is completed afterwards): only a record
// still in the list is used.
bool is_live(const vexa_adapter* record) {
    const auto& records = state.vexa_adapters;
    return std::any_of(records.begin(), records.end(),
                       [record](const auto& live) { return live.get() == record; });
}

const char* path_or_none(const char* path) {
    return path != nullptr ? path : "(none)";
}

// A copy of a text that reports a failed allocation (null) instead of ending the daemon as
// g_strdup would. Freed with g_free. Null for a null text.
gchar* try_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<gchar*>(g_try_malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// A call to a record's agent about one device, as far as its arguments: `message` is null when
// a step before them failed.
struct AgentCall {
    MessagePtr message;
    const char* device_path = nullptr;  // the device's, borrowed for the callback's duration
};

// The steps every agent call starts with, in this order, each failure logged under `function`:
// the record is still live and holds an agent; the device has an object path; the method call
// is built.
AgentCall start_agent_call(const char* function, const vexa_adapter* record, btd_device* device,
                           const char* member) {
    AgentCall call;
    if (record == nullptr || !is_live(record)) {
        fail(function, "Adapter is gone");
        return call;
    }
    if (!record->agent_name || !record->agent_path) {
        fail(function, "No agent registered on %s",
             path_or_none(adapter_get_path(record->adapter)));
        return call;
    }
    call.device_path = device_get_path(device);
    if (call.device_path == nullptr) {
        fail(function, "Invalid device path");
        return call;
    }
    call.message.reset(dbus_message_new_method_call(
        record->agent_name.get(), record->agent_path.get(), kAgentInterface, member));
    if (!call.message) fail(function, "dbus_message_new_method_call failed");
    return call;
}

// ---- Method handler conventions -----------------------------------------------------------

// What a check before a method's work gives: success lets the call go on; the error is the reply
// to give instead (null if even that could not be made).
using Checked = addons::Result<void, DBusMessage*>;

// The registration gate and the sender check that every method but Register passes first.
Checked refuse(const char* function, DBusMessage* message) {
    if (!state.registered) {
        fail(function, "Not registered");
        return addons::unexpected(btd_error_not_ready(message));
    }
    const char* sender = dbus_message_get_sender(message);
    if (sender == nullptr || std::strcmp(state.registered_name.get(), sender) != 0) {
        fail(function, "Not authorized: %s is not the registered application",
             path_or_none(sender));
        return addons::unexpected(
            dbus_message_new_error(message, kNotAuthorizedError, kNotAuthorizedText));
    }
    return {};
}

// Reads the arguments in the order of the method's signature; false (logged) when they do not
// read.
template <typename... Args>
bool read_args(const char* function, DBusMessage* message, int first_type, Args... rest) {
    ScopedError error;
    if (!dbus_message_get_args(message, error.get(), first_type, rest..., DBUS_TYPE_INVALID)) {
        fail(function, "Invalid arguments");
        return false;
    }
    return true;
}

DBusMessage* empty_reply(DBusMessage* message) {
    return dbus_message_new_method_return(message);
}

// A method return carrying one value; null when it cannot be built (logged if appending failed).
DBusMessage* value_reply(const char* function, DBusMessage* message, int type, const void* value) {
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return nullptr;
    if (!dbus_message_append_args(reply.get(), type, value, DBUS_TYPE_INVALID)) {
        fail(function, "dbus_message_append_args failed");
        return nullptr;
    }
    return reply.release();
}

// A UUID given as 2 or 16 bytes, least significant first; false (logged) for any other size.
bool uuid_from_bytes(const char* function, const uint8_t* bytes, int size, bt_uuid_t* uuid) {
    if (size == 2) {
        bt_uuid16_create(uuid, static_cast<uint16_t>(bytes[0] + 256 * bytes[1]));
        return true;
    }
    if (size == 16) {
        uint128_t value;
        std::memcpy(value.data, bytes, sizeof value.data);
        bt_uuid128_create(uuid, value);
        return true;
    }
    fail(function, "Invalid uuid size: %d", size);
    return false;
}

vexa_adapter* record_of(void* data) {
    return static_cast<vexa_adapter*>(data);
}

// ---- Agent calls for reads and writes -----------------------------------------------------

// Sends a read or write call (`kind`) to the record's agent and waits up to 5000 ms for the
// reply; null, logged with the D-Bus error's message, when the wait ends in an error.
MessagePtr await_agent_reply(const char* function, const vexa_adapter& record, DBusMessage* call,
                             const char* kind) {
    ScopedError error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(record.conn.get(), call,
                                                               kAgentCallTimeoutMs, error.get()));
    if (!reply) fail(function, "Service %s callback failed: %s", kind, error.message());
    return reply;
}

uint8_t vexa_attrib_readcb(struct attribute* attribute, gpointer user_data,
                           struct btd_device* device) noexcept {
    vexa_adapter* record = record_of(user_data);
    AgentCall call = start_agent_call(__func__, record, device, "ReadCB");
    if (!call.message) return kAttFailure;
    dbus_uint16_t handle = attribute->handle;
    if (!dbus_message_append_args(call.message.get(), DBUS_TYPE_OBJECT_PATH, &call.device_path,
                                  DBUS_TYPE_UINT16, &handle, DBUS_TYPE_INVALID)) {
        fail(__func__, "dbus_message_append_args failed");
        return kAttFailure;
    }
    MessagePtr reply = await_agent_reply(__func__, *record, call.message.get(), "read");
    if (!reply) return kAttFailure;
    const uint8_t* value = nullptr;
    int length = 0;
    uint8_t status = 0;
    if (!read_args(__func__, reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value, &length,
                   DBUS_TYPE_BYTE, &status)) {
        return kAttFailure;
    }
    // The value is stored whatever the status: the agent may refuse the read and still say what
    // the attribute holds now.
    if (attrib_db_update(record->adapter, attribute->handle, nullptr, value, length, nullptr) !=
        0) {
        fail(__func__, "Failed updating db");
        return kAttFailure;
    }
    return status;
}

uint8_t vexa_attrib_writecb(struct attribute* attribute, gpointer user_data,
                            struct btd_device* device) noexcept {
    vexa_adapter* record = record_of(user_data);
    AgentCall call = start_agent_call(__func__, record, device, "WriteCB");
    if (!call.message) return kAttFailure;
    static const uint8_t kNoBytes = 0;
    dbus_uint16_t handle = attribute->handle;
    const uint8_t* value = attribute->data != nullptr ? attribute->data : &kNoBytes;
    int length = attribute->data != nullptr ? std::max(attribute->len, 0) : 0;
    if (!dbus_message_append_args(call.message.get(), DBUS_TYPE_OBJECT_PATH, &call.device_path,
                                  DBUS_TYPE_UINT16, &handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                  &value, length, DBUS_TYPE_INVALID)) {
        fail(__func__, "dbus_message_append_args failed");
        return kAttFailure;
    }
    MessagePtr reply = await_agent_reply(__func__, *record, call.message.get(), "write");
    if (!reply) return kAttFailure;
    uint8_t status = 0;
    if (!read_args(__func__, reply.get(), DBUS_TYPE_BYTE, &status)) return kAttFailure;
    return status;
}

// ---- Indication results and link events ---------------------------------------------------

void ind_result_cb(uint8_t status, gpointer, struct btd_device* device,
                   gpointer user_data) noexcept {
    // Ours from SendIndication; the daemon calls back exactly once, so it goes here, whatever
    // happens below.
    std::unique_ptr<ind_result_data> data(static_cast<ind_result_data*>(user_data));
    debug(__func__, "%d", status);
    AgentCall call = start_agent_call(__func__, data->record, device, "IndicationResult");
    if (!call.message) return;
    dbus_uint32_t user_value = data->user_value;
    if (!dbus_message_append_args(call.message.get(), DBUS_TYPE_OBJECT_PATH, &call.device_path,
                                  DBUS_TYPE_UINT32, &user_value, DBUS_TYPE_BYTE, &status,
                                  DBUS_TYPE_INVALID)) {
        fail(__func__, "dbus_message_append_args failed");
        return;
    }
    dbus_connection_send(data->record->conn.get(), call.message.get(), nullptr);
}

void tx_power_read_cb(uint8_t, struct btd_device* device, int8_t level,
                      gpointer user_data) noexcept {
    debug(__func__, "Updating tx power level signal of dev %p to %d", static_cast<void*>(device),
          level);
    if (!state.registered) {
        fail(__func__, "Not registered");
        return;
    }
    vexa_adapter* record = record_of(user_data);
    AgentCall call = start_agent_call(__func__, record, device, "TxPower");
    if (!call.message) return;
    // The level travels as its two's-complement byte.
    uint8_t byte = static_cast<uint8_t>(level);
    if (!dbus_message_append_args(call.message.get(), DBUS_TYPE_OBJECT_PATH, &call.device_path,
                                  DBUS_TYPE_BYTE, &byte, DBUS_TYPE_INVALID)) {
        fail(__func__, "dbus_message_append_args failed");
        return;
    }
    dbus_connection_send(record->conn.get(), call.message.get(), nullptr);
}

gboolean handle_property_change(DBusConnection*, DBusMessage* message, void* user_data) noexcept {
    vexa_adapter* record = record_of(user_data);
    const char* path = dbus_message_get_path(message);
    debug(__func__, "path %s", path_or_none(path));
    DBusMessageIter args;
    if (!dbus_message_iter_init(message, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) {
        error("Unexpected signature in device PropertyChanged signal");
        return TRUE;
    }
    const char* name = nullptr;
    dbus_message_iter_get_basic(&args, &name);
    debug(__func__, "property %s", name);
    if (std::strcmp(name, "Connected") != 0) return TRUE;
    btd_device* device =
        path != nullptr ? adapter_get_device_by_path(record->adapter, path) : nullptr;
    if (device == nullptr) return TRUE;
    // The value must be a boolean in a variant; reading anything else as one would abort in
    // libdbus.
    DBusMessageIter variant;
    if (!dbus_message_iter_next(&args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) {
        error("Unexpected signature in device PropertyChanged signal");
        return TRUE;
    }
    dbus_message_iter_recurse(&args, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) {
        error("Unexpected signature in device PropertyChanged signal");
        return TRUE;
    }
    dbus_bool_t connected = FALSE;
    dbus_message_iter_get_basic(&variant, &connected);
    debug(__func__, "Connected %d", connected);
    if (!connected || device_is_bredr(device)) return TRUE;
    adapter_read_tx_power(record->adapter, device, 0, tx_power_read_cb, record);
    return TRUE;
}

// ---- Methods of "org.bluez.vexa" -----------------------------------------------------------

DBusMessage* vexa_register(DBusConnection*, DBusMessage* message, void* data) noexcept {
    vexa_adapter* record = record_of(data);
    if (state.registered) {
        fail(__func__, "Already initialized");
        return btd_error_already_exists(message);
    }
    const char* path = nullptr;
    if (!read_args(__func__, message, DBUS_TYPE_OBJECT_PATH, &path)) return nullptr;
    const char* sender = dbus_message_get_sender(message);
    record->agent_path.reset(try_strdup(path));
    record->agent_name.reset(try_strdup(sender));
    GCharPtr registered_name(try_strdup(sender));
    if (!record->agent_path || !record->agent_name || !registered_name) {
        record->agent_path.reset();
        record->agent_name.reset();
        return btd_error_failed(message, "g_strdup");
    }
    // The reply first: an application that gets no answer must not be left registered.
    MessagePtr reply(empty_reply(message));
    if (!reply) {
        record->agent_path.reset();
        record->agent_name.reset();
        return nullptr;
    }
    debug(__func__, "Registered dest=%s, path=%s", record->agent_name.get(),
          record->agent_path.get());
    state.registered = true;
    state.registered_name = std::move(registered_name);
    return reply.release();
}

DBusMessage* vexa_find_available(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    const uint8_t* bytes = nullptr;
    int size = 0;
    dbus_uint16_t nitems = 0;
    if (!read_args(__func__, message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &size,
                   DBUS_TYPE_UINT16, &nitems)) {
        return nullptr;
    }
    if (nitems == 0) {
        fail(__func__, "Invalid nitems: %d", nitems);
        return btd_error_invalid_args(message);
    }
    bt_uuid_t uuid;
    if (!uuid_from_bytes(__func__, bytes, size, &uuid)) return btd_error_invalid_args(message);
    dbus_uint16_t handle = attrib_db_find_avail(record_of(data)->adapter, &uuid, nitems);
    debug(__func__, "Found handle 0x%X for %d items", handle, nitems);
    return value_reply(__func__, message, DBUS_TYPE_UINT16, &handle);
}

DBusMessage* vexa_add_attribute(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    vexa_adapter* record = record_of(data);
    dbus_uint16_t handle = 0;
    const uint8_t* uuid_bytes = nullptr;
    int uuid_size = 0;
    dbus_uint32_t read_reqs = 0;
    dbus_uint32_t write_reqs = 0;
    const uint8_t* value = nullptr;
    int length = 0;
    dbus_bool_t callbacks = FALSE;
    if (!read_args(__func__, message, DBUS_TYPE_UINT16, &handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                   &uuid_bytes, &uuid_size, DBUS_TYPE_UINT32, &read_reqs, DBUS_TYPE_UINT32,
                   &write_reqs, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value, &length, DBUS_TYPE_BOOLEAN,
                   &callbacks)) {
        return nullptr;
    }
    if (handle == 0 || read_reqs > ATT_NOT_PERMITTED || write_reqs > ATT_NOT_PERMITTED) {
        fail(__func__, "Invalid arguments");
        return btd_error_invalid_args(message);
    }
    bt_uuid_t uuid;
    if (!uuid_from_bytes(__func__, uuid_bytes, uuid_size, &uuid)) {
        return btd_error_invalid_args(message);
    }
    // The reply first: an attribute added without an answer to the application would be one
    // it does not know of.
    MessagePtr reply(empty_reply(message));
    if (!reply) return nullptr;
    struct attribute* attribute =
        attrib_db_add(record->adapter, handle, &uuid, static_cast<int>(read_reqs),
                      static_cast<int>(write_reqs), value, length);
    if (attribute == nullptr) {
        fail(__func__, "attrib_db_add failed");
        return btd_error_failed(message, "attrib_db_add");
    }
    debug(__func__, "Added attribute %p at handle 0x%X", static_cast<void*>(attribute), handle);
    if (callbacks) {
        debug(__func__, "Registering callbacks");
        attribute->read_cb = vexa_attrib_readcb;
        attribute->write_cb = vexa_attrib_writecb;
        attribute->cb_user_data = record;
    }
    return reply.release();
}

DBusMessage* vexa_remove_attribute(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    dbus_uint16_t handle = 0;
    if (!read_args(__func__, message, DBUS_TYPE_UINT16, &handle)) return nullptr;
    debug(__func__, "removing attribute %d", handle);
    // The reply first, so that a call left without an answer changed nothing.
    MessagePtr reply(empty_reply(message));
    if (!reply) return nullptr;
    // Success either way: the application only learns the handle is free now.
    if (attrib_db_del(record_of(data)->adapter, handle) != 0) {
        fail(__func__, "failed deleting attribute handle %d", handle);
    }
    return reply.release();
}

// The arguments SendNotification and SendIndication share; false when refused (reply set).
struct PushArgs {
    bdaddr_t address;
    dbus_uint16_t handle = 0;
    dbus_uint16_t ccc_handle = 0;
    const uint8_t* value = nullptr;
    int length = 0;
};

Checked check_push(const char* function, DBusMessage* message, const char* address,
                   PushArgs* args) {
    if (str2ba(address, &args->address) != 0) {
        fail(function, "Invalid bdaddr");
        return addons::unexpected(btd_error_invalid_args(message));
    }
    if (args->handle == 0 || args->ccc_handle == 0 || args->length <= 0) {
        fail(function, "Invalid arguments");
        return addons::unexpected(btd_error_invalid_args(message));
    }
    return {};
}

DBusMessage* vexa_send_notification(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    const char* address = nullptr;
    PushArgs args;
    if (!read_args(__func__, message, DBUS_TYPE_STRING, &address, DBUS_TYPE_UINT16, &args.handle,
                   DBUS_TYPE_UINT16, &args.ccc_handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &args.value,
                   &args.length)) {
        return nullptr;
    }
    if (Checked checked = check_push(__func__, message, address, &args); !checked)
        return checked.error();
    int sent = queue_notification(record_of(data)->adapter, &args.address, args.handle,
                                  args.ccc_handle, args.value, args.length);
    debug(__func__, "Notification: handle=0x%x, handle_ccc=0x%X, sent = %d", args.handle,
          args.ccc_handle, sent);
    dbus_uint32_t count = static_cast<dbus_uint32_t>(sent);
    return value_reply(__func__, message, DBUS_TYPE_UINT32, &count);
}

DBusMessage* vexa_send_indication(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    vexa_adapter* record = record_of(data);
    const char* address = nullptr;
    PushArgs args;
    dbus_uint32_t user_value = 0;
    if (!read_args(__func__, message, DBUS_TYPE_STRING, &address, DBUS_TYPE_UINT16, &args.handle,
                   DBUS_TYPE_UINT16, &args.ccc_handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &args.value,
                   &args.length, DBUS_TYPE_UINT32, &user_value)) {
        return nullptr;
    }
    if (Checked checked = check_push(__func__, message, address, &args); !checked)
        return checked.error();
    std::unique_ptr<ind_result_data> result(new (std::nothrow) ind_result_data);
    if (!result) {
        fail(__func__, "Out of memory");
        return btd_error_failed(message, "Out of memory");
    }
    result->record = record;
    result->user_value = user_value;
    // The daemon calls ind_result_cb exactly once for every queued indication, also one that
    // reached no peer, and that call frees the data.
    int sent = queue_indication(record->adapter, &args.address, args.handle, args.ccc_handle,
                                args.value, args.length, ind_result_cb, result.release());
    debug(__func__, "Indication: handle=0x%x, handle_ccc=0x%X, sent = %d", args.handle,
          args.ccc_handle, sent);
    dbus_uint32_t count = static_cast<dbus_uint32_t>(sent);
    return value_reply(__func__, message, DBUS_TYPE_UINT32, &count);
}

DBusMessage* vexa_invalidate_cache(DBusConnection*, DBusMessage* message, void* data) noexcept {
    debug(__func__, "%s", "");
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    MessagePtr reply(empty_reply(message));
    if (!reply) return nullptr;
    attrib_invalidate_attributes(record_of(data)->adapter);
    return reply.release();
}

DBusMessage* vexa_register_sdp(DBusConnection*, DBusMessage* message, void* data) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    dbus_uint16_t handle = 0;
    const char* name = nullptr;
    if (!read_args(__func__, message, DBUS_TYPE_UINT16, &handle, DBUS_TYPE_STRING, &name)) {
        return nullptr;
    }
    if (handle == 0 || name[0] == '\0') {
        fail(__func__, "Invalid arguments");
        return btd_error_invalid_args(message);
    }
    dbus_uint32_t record = attrib_create_sdp(record_of(data)->adapter, handle, name);
    if (record == 0) fail(__func__, "attrib_create_sdp failed");
    debug(__func__, "ATT SDP record (0x%X): Handle 0x%X, name %s", record, handle, name);
    DBusMessage* reply = value_reply(__func__, message, DBUS_TYPE_UINT32, &record);
    // A record whose handle the application never gets could not be withdrawn by anyone.
    if (reply == nullptr && record != 0) attrib_free_sdp(record);
    return reply;
}

DBusMessage* vexa_unregister_sdp(DBusConnection*, DBusMessage* message, void*) noexcept {
    if (Checked checked = refuse(__func__, message); !checked) return checked.error();
    dbus_uint32_t record = 0;
    if (!read_args(__func__, message, DBUS_TYPE_UINT32, &record)) return nullptr;
    debug(__func__, "free SDP handle %d", static_cast<int>(record));
    MessagePtr reply(empty_reply(message));
    if (!reply) return nullptr;
    attrib_free_sdp(record);
    return reply.release();
}

const GDBusMethodTable vexa_methods[] = {
    {"Register", "o", "", vexa_register, 0, 0},
    {"FindAvailable", "ayq", "q", vexa_find_available, 0, 0},
    {"AddAttribute", "qayuuayb", "", vexa_add_attribute, 0, 0},
    {"RemoveAttribute", "q", "", vexa_remove_attribute, 0, 0},
    {"SendNotification", "sqqay", "u", vexa_send_notification, 0, 0},
    {"SendIndication", "sqqayu", "u", vexa_send_indication, 0, 0},
    {"InvalidateCache", "", "", vexa_invalidate_cache, 0, 0},
    {"RegisterSDPRecord", "qs", "u", vexa_register_sdp, 0, 0},
    {"UnregisterSDPRecord", "u", "", vexa_unregister_sdp, 0, 0},
    {nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// ---- The adapter driver -------------------------------------------------------------------

int vexa_server_probe(struct btd_adapter* adapter) noexcept {
    const char* path = adapter_get_path(adapter);
    if (path == nullptr) return -1;
    auto& records = state.vexa_adapters;
    std::unique_ptr<vexa_adapter> record(new (std::nothrow) vexa_adapter);
    bool room = record != nullptr;
    if (room) {
        try {
            records.reserve(records.size() + 1);  // so that the push_back below cannot fail
        } catch (const std::bad_alloc&) {
            room = false;
        }
    }
    if (!room) {
        fail(__func__, "Out of memory");
        return -ENOMEM;
    }
    record->adapter = adapter;
    // Inside the daemon this is the daemon's own connection.
    record->conn.reset(dbus_bus_get(DBUS_BUS_SYSTEM, nullptr));
    if (!record->conn) return -1;
    if (!g_dbus_register_interface(record->conn.get(), path, kInterface, vexa_methods, nullptr,
                                   nullptr, record.get(), nullptr)) {
        fail(__func__, "D-Bus failed to register %s:%s", kInterface, path);
        return -1;
    }
    debug(__func__, "Registered interface on %s:%s", kInterface, path);
    vexa_adapter* added = record.get();
    records.push_back(std::move(record));
    added->watch_id =
        g_dbus_add_signal_watch(added->conn.get(), kDaemonName, nullptr, kDeviceInterface,
                                "PropertyChanged", handle_property_change, added, nullptr);
    return 0;
}

void vexa_server_remove(struct btd_adapter* adapter) noexcept {
    const char* path = adapter_get_path(adapter);
    if (path == nullptr) return;
    auto& records = state.vexa_adapters;
    auto found = std::find_if(records.begin(), records.end(),
                              [adapter](const auto& record) { return record->adapter == adapter; });
    if (found == records.end()) return;
    std::unique_ptr<vexa_adapter> record = std::move(*found);
    g_dbus_remove_watch(record->conn.get(), record->watch_id);
    records.erase(found);
    g_dbus_unregister_interface(record->conn.get(), path, kInterface);
    // The record goes here with its connection reference and agent strings.
}

}  // namespace

extern "C" {

BTD_EXPORT struct btd_adapter_driver vexa_driver = {
    "gatt-vexa",
    vexa_server_probe,
    vexa_server_remove,
};

BTD_EXPORT int vexa_server_init(void) {
    btd_register_adapter_driver(&vexa_driver);
    return 0;
}

BTD_EXPORT void vexa_server_exit(void) {
    btd_unregister_adapter_driver(&vexa_driver);
}

}  // extern "C"
