#pragma once
// What the plug-ins of this process register with its daemon: adapter drivers, which probe every
// adapter the daemon adds and let go of it before anything of it goes, and the D-Bus layer. One
// per daemon, made after it and destroyed after it (the adapters' last callbacks may still reach
// the D-Bus layer). Single-threaded: everything runs on the main loop.
#include <set>
#include <string>

#include "adapter_drivers.h"
#include "daemon.h"
#include "plugin_bus.h"

namespace addons::bluetoothd {

class PluginHost final : public AdapterObserver {
public:
    // Observes the daemon's adapters. Interfaces named in `refused_interfaces` are never
    // registered (g_dbus_register_interface fails, to exercise a plug-in's handling of a
    // refusal). The destructor does not reach the daemon, which may be gone already.
    PluginHost(Daemon& daemon, std::set<std::string> refused_interfaces);
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    Daemon& daemon() { return daemon_; }
    AdapterDrivers& drivers() { return drivers_; }
    PluginBus& plugin_bus() { return plugin_bus_; }

    // Registers the driver and probes every present adapter with it, in the order they came.
    int register_driver(btd_adapter_driver* driver);
    void unregister_driver(btd_adapter_driver* driver);

    void adapter_added(Adapter& adapter) override { drivers_.probe(adapter); }
    void adapter_removing(Adapter& adapter) override { drivers_.unprobe(adapter); }

private:
    Daemon& daemon_;
    PluginBus plugin_bus_;
    AdapterDrivers drivers_;
};

// The host of this process, the one the exported functions reach; null before it is set.
PluginHost* process_plugin_host();
void set_process_plugin_host(PluginHost* host);

}  // namespace addons::bluetoothd
