#pragma once
// The whole stand-in daemon inside a process: its connection to the system bus (the one
// dbus_bus_get(DBUS_BUS_SYSTEM) gives, so plug-ins loaded here share it), "org.bluez", the
// manager and control interfaces, the plug-ins and the main loop. bluetoothd-sim is this plus a
// command line; benchmarks and fuzzers embed it to drive the daemon and its plug-ins without a
// process boundary. The executable must be linked with addons_bluetoothd_host() so that
// plug-ins find the daemon's functions. One at a time per process; single-threaded. libdbus
// reads DBUS_SYSTEM_BUS_ADDRESS once per process: every daemon of a process is on that bus (a
// later one reuses the connection of an earlier one).
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon.h"
#include "dbus_handles.h"
#include "plugin_host.h"
#include "plugin_loader.h"

namespace addons::bluetoothd {

class EmbeddedDaemon {
public:
    // Connects to the bus at DBUS_SYSTEM_BUS_ADDRESS through dbus_bus_get(DBUS_BUS_SYSTEM), owns
    // "org.bluez", publishes the manager and control interfaces; nullptr (and a line on
    // standard error) on failure. `attribute_server` is main_opts.attrib_server; plug-ins may
    // not register the interfaces named in `refused_interfaces`.
    static std::unique_ptr<EmbeddedDaemon> start(DaemonOptions options,
                                                 bool attribute_server = true,
                                                 std::set<std::string> refused_interfaces = {});
    // Loads and initialises the plug-ins of the directories (as --plugin-dir); false when a
    // directory cannot be read or a plug-in was refused or failed (the rest are loaded).
    bool load_plugins(const std::string& directory);
    bool load_plugins(const std::vector<std::string>& directories, bool* unreadable = nullptr);

    Daemon& daemon() { return *daemon_; }
    MainLoop& loop() { return *loop_; }
    DBusConnection* connection() const { return connection_.get(); }
    PluginLoader& plugins() { return *plugins_; }
    PluginHost& host() { return *host_; }

    // Runs the main loop until done() or the limit, the connection's end or Leave; returns
    // done(). With a null `done`, dispatches what is there, runs what is due and returns true.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs until *stop becomes non-zero, Leave is called or the bus closes the connection.
    void run(const volatile sig_atomic_t* stop);

    // The control method Leave was called: the daemon dropped off the bus at once, as a crash
    // would look to clients; on destruction nothing is released and no plug-in exit runs.
    bool left() const { return left_; }
    bool connected() const;

    // Pending work of the main loop that is due runs, plug-in exits run (latest first), the
    // adapters are removed, what plug-ins left registered is removed, the plug-ins are closed
    // and the name is released.
    ~EmbeddedDaemon();
    EmbeddedDaemon(const EmbeddedDaemon&) = delete;
    EmbeddedDaemon& operator=(const EmbeddedDaemon&) = delete;

private:
    EmbeddedDaemon() = default;
    void leave();

    ConnectionPtr connection_;
    std::unique_ptr<MainLoop> loop_;
    std::unique_ptr<ObjectLayer> bus_;
    std::unique_ptr<Daemon> daemon_;
    // Observes the daemon's adapters; destroyed after it.
    std::unique_ptr<PluginHost> host_;
    std::unique_ptr<PluginLoader> plugins_;
    bool left_ = false;
};

}  // namespace addons::bluetoothd
