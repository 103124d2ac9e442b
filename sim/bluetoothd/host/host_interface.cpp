// The daemon's side of the plug-in interface (btd_plugin.h) that is not the GATT server's: the
// options, adapter drivers, adapters and devices, transmit power reads, error replies, the D-Bus
// layer and error(). Thin C wrappers: they check their arguments, call into the daemon of this
// process (host_daemon, process_plugin_host) and turn the outcome into what the interface promises.
// Every one may be called from any plug-in entry point, on the main loop.
#include <bluetooth/bluetooth.h>

#include <cerrno>
#include <cstdarg>

#include "btd_objects.h"
#include "btd_plugin.h"
#include "daemon.h"
#include "host_log.h"
#include "plugin_calls.h"
#include "plugin_host.h"

using addons::bluetoothd::Adapter;
using addons::bluetoothd::adapter_of;
using addons::bluetoothd::Daemon;
using addons::bluetoothd::device_adapter;
using addons::bluetoothd::device_of;
using addons::bluetoothd::handle_of;
using addons::bluetoothd::host_daemon;
using addons::bluetoothd::LinkKind;
using addons::bluetoothd::PluginHost;
using addons::bluetoothd::process_plugin_host;
using addons::bluetoothd::RemoteDevice;

extern "C" {

BTD_EXPORT struct main_opts main_opts = {TRUE};

BTD_EXPORT int btd_register_adapter_driver(struct btd_adapter_driver* driver) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    if (!plugins) return -ENODEV;
    return plugins->register_driver(driver);
}

BTD_EXPORT void btd_unregister_adapter_driver(struct btd_adapter_driver* driver) {
    addons::bluetoothd::BackInHost host;
    if (PluginHost* plugins = process_plugin_host()) plugins->unregister_driver(driver);
}

BTD_EXPORT const char* adapter_get_path(struct btd_adapter* handle) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    return adapter ? adapter->path().c_str() : nullptr;
}

BTD_EXPORT struct btd_device* adapter_get_device_by_path(struct btd_adapter* handle,
                                                         const char* path) {
    addons::bluetoothd::BackInHost host;
    Adapter* adapter = adapter_of(handle);
    if (!adapter || !path) return nullptr;
    RemoteDevice* device = adapter->find_device_by_path(path);
    return device ? handle_of(*adapter, *device) : nullptr;
}

BTD_EXPORT int adapter_read_tx_power(struct btd_adapter* handle, struct btd_device* device_handle,
                                     uint8_t /*type: the link's current level is read*/,
                                     btd_tx_power_cb callback, gpointer user_data) {
    addons::bluetoothd::BackInHost host;
    Daemon* daemon = host_daemon();
    Adapter* adapter = adapter_of(handle);
    RemoteDevice* device = device_of(device_handle);
    if (!daemon || !adapter || !device || device_adapter(device_handle) != adapter) return -EINVAL;
    return daemon->read_tx_power(*adapter, *device,
                                 [callback, user_data](Adapter& a, RemoteDevice& d) {
                                     if (!callback) return;
                                     btd_device* device = handle_of(a, d);
                                     addons::bluetoothd::IntoPlugin plugin;
                                     callback(0, device, d.tx_power, user_data);
                                 });
}

BTD_EXPORT const char* device_get_path(struct btd_device* handle) {
    addons::bluetoothd::BackInHost host;
    RemoteDevice* device = device_of(handle);
    return device ? device->path.c_str() : nullptr;
}

BTD_EXPORT void device_get_address(struct btd_device* handle, bdaddr_t* address, uint8_t* type) {
    addons::bluetoothd::BackInHost host;
    RemoteDevice* device = device_of(handle);
    if (!device) return;
    if (address) str2ba(device->address.c_str(), address);
    if (type) {
        switch (device->link) {
        case LinkKind::kBrEdr: *type = BTD_ADDR_BREDR; break;
        case LinkKind::kLePublic: *type = BTD_ADDR_LE_PUBLIC; break;
        case LinkKind::kLeRandom: *type = BTD_ADDR_LE_RANDOM; break;
        }
    }
}

BTD_EXPORT gboolean device_is_bredr(struct btd_device* handle) {
    addons::bluetoothd::BackInHost host;
    RemoteDevice* device = device_of(handle);
    return device && device->link == LinkKind::kBrEdr;
}

BTD_EXPORT gboolean device_is_seclevel_sufficient(struct btd_device* handle, int level) {
    addons::bluetoothd::BackInHost host;
    RemoteDevice* device = device_of(handle);
    return device && device->security >= level;
}

static DBusMessage* error_for(DBusMessage* message, const char* name, const char* text) {
    return message ? dbus_message_new_error(message, name, text) : nullptr;
}

BTD_EXPORT DBusMessage* btd_error_invalid_args(DBusMessage* message) {
    addons::bluetoothd::BackInHost host;
    return error_for(message, "org.bluez.Error.InvalidArguments",
                     "Invalid arguments in method call");
}

BTD_EXPORT DBusMessage* btd_error_not_ready(DBusMessage* message) {
    addons::bluetoothd::BackInHost host;
    return error_for(message, "org.bluez.Error.NotReady", "Resource Not Ready");
}

BTD_EXPORT DBusMessage* btd_error_already_exists(DBusMessage* message) {
    addons::bluetoothd::BackInHost host;
    return error_for(message, "org.bluez.Error.AlreadyExists", "Already Exists");
}

BTD_EXPORT DBusMessage* btd_error_failed(DBusMessage* message, const char* text) {
    addons::bluetoothd::BackInHost host;
    return error_for(message, "org.bluez.Error.Failed", text ? text : "");
}

BTD_EXPORT gboolean g_dbus_register_interface(DBusConnection* connection, const char* path,
                                              const char* name, const GDBusMethodTable* methods,
                                              const GDBusSignalTable* signals,
                                              const void* /*properties: none are served*/,
                                              void* user_data, GDBusDestroyFunction destroy) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    return plugins && plugins->plugin_bus().register_interface(connection, path, name, methods,
                                                               signals, user_data, destroy);
}

BTD_EXPORT gboolean g_dbus_unregister_interface(DBusConnection* connection, const char* path,
                                                const char* name) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    return plugins && plugins->plugin_bus().unregister_interface(connection, path, name);
}

BTD_EXPORT gboolean g_dbus_emit_signal(DBusConnection* connection, const char* path,
                                       const char* interface, const char* name, int type, ...) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    if (!plugins) return FALSE;
    va_list args;
    va_start(args, type);
    bool sent = plugins->plugin_bus().emit_signal(connection, path, interface, name, type, args);
    va_end(args);
    return sent;
}

BTD_EXPORT guint g_dbus_add_signal_watch(DBusConnection* connection, const char* sender,
                                         const char* path, const char* interface,
                                         const char* member, GDBusSignalFunction function,
                                         void* user_data, GDBusDestroyFunction destroy) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    if (!plugins) return 0;
    return plugins->plugin_bus().add_signal_watch(connection, sender, path, interface, member,
                                                  function, user_data, destroy);
}

BTD_EXPORT gboolean g_dbus_remove_watch(DBusConnection* connection, guint id) {
    addons::bluetoothd::BackInHost host;
    PluginHost* plugins = process_plugin_host();
    return plugins && plugins->plugin_bus().remove_watch(connection, id);
}

BTD_EXPORT void error(const char* format, ...) {
    addons::bluetoothd::BackInHost host;
    if (!format) return;
    va_list args;
    va_start(args, format);
    addons::bluetoothd::log_error(format, args);
    va_end(args);
}

}  // extern "C"
