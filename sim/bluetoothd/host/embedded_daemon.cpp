/*
 * Builds a whole daemon on the process's shared system-bus connection, turns its main loop and
 * takes it apart again. start() makes the parts in order of dependence, sets the process-wide
 * pointers that plug-in entry points look up, then publishes the bus objects. run_until() and
 * run() drive the loop. leave(), reached from the control interface, sets left_, which makes
 * run_until() give up and the destructor take its abrupt path.
 */
#include "embedded_daemon.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "btd_objects.h"
#include "control_interface.h"
#include "host_log.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {
// The longest single wait of run_until, so that done() is looked at often.
constexpr int kMaxWaitMs = 100;
}  // namespace

std::unique_ptr<EmbeddedDaemon> EmbeddedDaemon::start(DaemonOptions options, bool attribute_server,
                                                      std::set<std::string> refused_interfaces) {
    // The pointer is set late in a successful start and cleared by the destructor, so one daemon
    // can follow another but not overlap it.
    if (host_daemon()) {
        std::fprintf(stderr, "bluetoothd-sim: a daemon is already running in this process\n");
        return nullptr;
    }
    ScopedError error;
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, error.get());
    if (!connection) {
        std::fprintf(stderr, "bluetoothd-sim: cannot reach the system bus: %s\n", error.message());
        return nullptr;
    }
    std::unique_ptr<EmbeddedDaemon> embedded(new EmbeddedDaemon());
    embedded->connection_.reset(connection);
    // dbus_bus_get makes libdbus end the process when the bus goes away; here a lost connection
    // must only end the loop.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    int owned =
        dbus_bus_request_name(connection, kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    // A name held elsewhere is a normal reply, not a D-Bus error, hence the fallback text. On this
    // return daemon_ is still null, so the destructor stops at its first line.
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "bluetoothd-sim: cannot own %s: %s\n", kBusName,
                     error.is_set() ? error.message() : "the name has another owner");
        return nullptr;
    }
    install_android_logger();
    main_opts.attrib_server = attribute_server ? TRUE : FALSE;
    embedded->loop_ = std::make_unique<MainLoop>(connection);
    embedded->bus_ = std::make_unique<ObjectLayer>(connection);
    embedded->daemon_ = std::make_unique<Daemon>(*embedded->bus_, *embedded->loop_, options);
    embedded->host_ =
        std::make_unique<PluginHost>(*embedded->daemon_, std::move(refused_interfaces));
    embedded->plugins_ = std::make_unique<PluginLoader>(*embedded->host_);
    set_host_daemon(embedded->daemon_.get());
    set_process_plugin_host(embedded->host_.get());
    embedded->daemon_->publish_manager();
    EmbeddedDaemon* self = embedded.get();
    embedded->bus_->add_interface(kControlPath,
                                  control_interface(*embedded->daemon_, [self] { self->leave(); }));
    return embedded;
}

bool EmbeddedDaemon::load_plugins(const std::string& directory) {
    return plugins_->load({directory});
}

bool EmbeddedDaemon::load_plugins(const std::vector<std::string>& directories, bool* unreadable) {
    return plugins_->load(directories, unreadable);
}

bool EmbeddedDaemon::connected() const {
    return dbus_connection_get_is_connected(connection_.get());
}

void EmbeddedDaemon::leave() {
    // Called from the Leave handler, whose reply goes out once it returns: the loop stops and
    // the connection is cut after that.
    left_ = true;
    loop_->quit();
}

bool EmbeddedDaemon::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (!done) {
        if (!left_) loop_->iterate(0);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        // The cast drops fractions, so less than 1 ms left counts as time up. A limit of 250 ms
        // gives waits of at most 100, 100 and 50 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || left_) return false;
        // The last turn may have fulfilled the condition, so it is asked once more.
        if (!loop_->iterate(static_cast<int>(std::min<long long>(left, kMaxWaitMs)))) {
            return done();
        }
    }
}

void EmbeddedDaemon::run(const volatile sig_atomic_t* stop) {
    loop_->run(stop);
}

EmbeddedDaemon::~EmbeddedDaemon() {
    if (!daemon_) return;  // start() gave up before the daemon was made
    DBusConnection* connection = connection_.get();
    if (left_) {
        // Off the bus at once, as a crash would look: the socket is shut, nothing is released
        // and no plug-in is told.
        dbus_connection_flush(connection);
        int fd = -1;
        // libdbus forbids closing a shared connection, so the socket beneath it is shut instead.
        if (dbus_connection_get_socket(connection, &fd)) shutdown(fd, SHUT_RDWR);
        log_line("left the bus");
    } else {
        // Plug-in exits run while the adapters still exist, and leftover drivers go before
        // unload_all() can unmap what they point to.
        loop_->run_due();
        plugins_->exit_all();
        daemon_->remove_all_adapters();
        for (btd_adapter_driver* driver : host_->drivers().all()) host_->unregister_driver(driver);
        host_->plugin_bus().clear();
        if (dbus_connection_get_is_connected(connection)) {
            dbus_connection_flush(connection);
            // The next start() gets this same connection; if it still owned the name, the reply
            // would be "already owner" and that start would fail.
            dbus_bus_release_name(connection, kBusName, nullptr);
        }
    }
    // Abandoned plug-ins stay mapped: whatever they hold stays valid until the process ends.
    if (left_) {
        plugins_->abandon();
    } else {
        plugins_->unload_all();
    }
    bus_->remove_interface(kControlPath, kControlInterface);
    set_host_daemon(nullptr);
    set_process_plugin_host(nullptr);
    // The order is explicit because members would otherwise be destroyed in reverse declaration
    // order, taking host_ before the daemon it observes.
    plugins_.reset();
    daemon_.reset();
    host_.reset();
    bus_.reset();
    loop_.reset();
}

}  // namespace addons::bluetoothd
