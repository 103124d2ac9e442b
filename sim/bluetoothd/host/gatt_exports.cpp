// The GATT part of the daemon's plug-in interface: thin C wrappers that check their arguments
// (a stale or foreign adapter handle is refused, not followed) and call the adapter's
// GattServer. They run on the main loop, like every plug-in entry point.
#include <bluetooth/bluetooth.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "adapter.h"
#include "bt_uuid.h"
#include "btd_objects.h"
#include "btd_plugin.h"
#include "daemon.h"
#include "gatt/gatt_server.h"
#include "log.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {
namespace {

// Used for log text only; a type that cannot be written becomes "?" and does not stop the add.
std::string type_text(const bt_uuid_t& uuid) {
    char text[BT_UUID_STRING_LENGTH];
    if (bt_uuid_to_string(&uuid, text, sizeof text) != 0) return "?";
    return text;
}

// A value argument is usable when its length is not negative and its bytes are there.
bool valid_value(const uint8_t* value, int len) {
    // Must be checked before a length is cast to size_t, where -1 would become a huge count. A
    // null pointer with length 0 is a valid empty value; a null pointer with length 2 is not.
    return len >= 0 && (value != nullptr || len == 0);
}

// An indication for no adapter still gets its one callback, on a later turn.
void fail_indication_later(btd_indication_cb callback, gpointer user_data) {
    // Without a callback nothing is owed, and without a daemon there is no loop to run it on, so
    // it is dropped.
    if (!callback) return;
    Daemon* daemon = host_daemon();
    if (!daemon) return;
    // The zero delay still goes through the loop, so queue_indication has returned before the
    // callback runs. Only the bare user_data pointer is captured: the plug-in must keep what it
    // points to alive until then.
    daemon->loop().add_timer(std::chrono::milliseconds(0), [callback, user_data] {
        IntoPlugin plugin;
        callback(kIndicationNotConfirmed, nullptr, nullptr, user_data);
    });
}

}  // namespace
}  // namespace addons::bluetoothd

using addons::bluetoothd::Adapter;
using addons::bluetoothd::adapter_of;
using addons::bluetoothd::GattState;
using addons::bluetoothd::log_line;

extern "C" {

// Hands back the database's own entry, or null when refused. Nothing is stored on a refusal, and
// each refusal is logged with its reason.
BTD_EXPORT struct attribute* attrib_db_add(struct btd_adapter* handle, uint16_t attr_handle,
                                           bt_uuid_t* uuid, int read_reqs, int write_reqs,
                                           const uint8_t* value, int len) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter || !uuid || !addons::bluetoothd::valid_value(value, len)) {
        log_line("gatt: attrib_db_add 0x%04X refused: invalid arguments", attr_handle);
        return nullptr;
    }
    auto& server = adapter->gatt();
    const char* name = adapter->name().c_str();
    if (server.state() == GattState::kStopped) {
        log_line("gatt: %s: attrib_db_add 0x%04X refused: the server is stopped", name,
                 attr_handle);
        return nullptr;
    }
    attribute* added = server.database().add(attr_handle, *uuid, read_reqs, write_reqs, value,
                                             static_cast<size_t>(len));
    // The database returns only null, so the reason is worked out from the handle: 0 can't be
    // used, and for others the handle is reported as taken.
    if (!added) {
        log_line("gatt: %s: attrib_db_add 0x%04X refused: %s", name, attr_handle,
                 attr_handle == 0 ? "handle 0" : "handle in use");
        return nullptr;
    }
    log_line("gatt: %s: attribute 0x%04X added: type %s, read %d, write %d, %d bytes", name,
             attr_handle, addons::bluetoothd::type_text(*uuid).c_str(), read_reqs, write_reqs, len);
    return added;
}

// A null uuid is allowed and keeps the stored type. Bad arguments give -EINVAL before any lookup;
// an unknown handle gives -ENOENT and leaves *attr as it was. Unlike attrib_db_add, there is no
// check here for a stopped server.
BTD_EXPORT int attrib_db_update(struct btd_adapter* handle, uint16_t attr_handle, bt_uuid_t* uuid,
                                const uint8_t* value, int len, struct attribute** attr) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter || !addons::bluetoothd::valid_value(value, len)) return -EINVAL;
    // Not logged: plug-ins that serve values live update them on every read.
    attribute* updated =
        adapter->gatt().database().update(attr_handle, uuid, value, static_cast<size_t>(len));
    if (!updated) return -ENOENT;
    if (attr) *attr = updated;
    return 0;
}

// Goes through the server's remove(), not straight to the database as add and update do. Deleting
// the same handle twice gives 0, then -ENOENT.
BTD_EXPORT int attrib_db_del(struct btd_adapter* handle, uint16_t attr_handle) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter) return -EINVAL;
    if (!adapter->gatt().remove(attr_handle)) {
        log_line("gatt: %s: attrib_db_del 0x%04X: no such attribute", adapter->name().c_str(),
                 attr_handle);
        return -ENOENT;
    }
    log_line("gatt: %s: attribute 0x%04X deleted", adapter->name().c_str(), attr_handle);
    return 0;
}

// Returns the first handle of a free run of nitems, or 0 when there is none, the server is stopped
// or the adapter is unknown; 0 works as the failure value because it can't be added. A null uuid
// or a 32-bit type searches from the bottom. The run is not reserved, so asking again before
// adding gives the same start.
BTD_EXPORT uint16_t attrib_db_find_avail(struct btd_adapter* handle, bt_uuid_t* uuid,
                                         uint16_t nitems) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter) return 0;
    auto& server = adapter->gatt();
    // Services with 128-bit types go at the top of the handle range, the others at the bottom.
    bool from_top = uuid && uuid->type == BT_UUID128;
    uint16_t start =
        server.state() == GattState::kStopped ? 0 : server.database().find_avail(nitems, from_top);
    log_line("gatt: %s: free run of %u handles (%s): 0x%04X", adapter->name().c_str(), nitems,
             from_top ? "from the top" : "from the bottom", start);
    return start;
}

BTD_EXPORT void attrib_invalidate_attributes(struct btd_adapter* handle) {
    addons::bluetoothd::BackInHost host;
    if (Adapter* adapter = adapter_of(handle)) adapter->gatt().invalidate();
}

// Returns 0 when no record is made, also for an unknown adapter. A null name is passed on as an
// empty string, since the server's parameter can't be built from null.
BTD_EXPORT uint32_t attrib_create_sdp(struct btd_adapter* handle, uint16_t attr_handle,
                                      const char* name) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter) return 0;
    return adapter->gatt().create_sdp(attr_handle, name ? name : "");
}

// The caller names no adapter, so each one is asked until one holds the record. The search stops
// at the first match, which relies on record handles not repeating across adapters.
BTD_EXPORT void attrib_free_sdp(uint32_t sdp_handle) {
    addons::bluetoothd::BackInHost host;
    if (auto* daemon = addons::bluetoothd::host_daemon()) {
        for (const auto& adapter : daemon->adapters()) {
            if (adapter->gatt().free_sdp(sdp_handle)) return;
        }
    }
    log_line("gatt: attrib_free_sdp: no SDP record 0x%X", sdp_handle);
}

// Returns the number of peers reached. Bad arguments also give 0, so a caller can't tell them from
// a notification nobody subscribed to.
BTD_EXPORT int queue_notification(struct btd_adapter* handle, const bdaddr_t* address,
                                  uint16_t attr_handle, uint16_t ccc_handle, const uint8_t* value,
                                  int len) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter || !address || !addons::bluetoothd::valid_value(value, len)) return 0;
    // Seventeen characters such as "AA:BB:CC:DD:EE:01" and the terminating zero.
    char text[18];
    ba2str(address, text);
    return adapter->gatt().queue_notification(text, attr_handle, ccc_handle, value,
                                              static_cast<size_t>(len));
}

// The callback is owed on every path, also when the result is 0, and never runs before this
// returns. An unknown adapter uses a timer of the daemon's loop; a bad address or value becomes an
// entry without peers in the adapter's queue; the rest is left to the server.
BTD_EXPORT int queue_indication(struct btd_adapter* handle, const bdaddr_t* address,
                                uint16_t attr_handle, uint16_t ccc_handle, const uint8_t* value,
                                int len, btd_indication_cb callback, gpointer user_data) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter) {
        addons::bluetoothd::fail_indication_later(callback, user_data);
        return 0;
    }
    if (!address || !addons::bluetoothd::valid_value(value, len)) {
        // Reaches no peer; its callback is due all the same.
        adapter->gatt().queue().add_indication(attr_handle, {}, callback, user_data);
        return 0;
    }
    char text[18];
    ba2str(address, text);
    return adapter->gatt().queue_indication(text, attr_handle, ccc_handle, value,
                                            static_cast<size_t>(len), callback, user_data);
}

BTD_EXPORT void btd_adapter_gatt_server_stop(struct btd_adapter* handle) {
    addons::bluetoothd::BackInHost host;
    if (Adapter* adapter = adapter_of(handle)) adapter->gatt().stop();
}

// A gboolean is an int, so any non-zero value counts as true. True starts with an empty database,
// false with the normal one.
BTD_EXPORT int btd_adapter_gatt_server_start(struct btd_adapter* handle, gboolean empty) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter) return -EINVAL;
    adapter->gatt().start(empty != FALSE);
    return 0;
}

}  // extern "C"
