#pragma once
// The fixture of the host's tests: a private bus, bluetoothd-sim started on it with plug-in
// directories of the test plug-in (test_plugin.c), and calls to the plug-in's interface
// "org.bluez.sim.TestPlugin.<name>" on an adapter's path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"

namespace addons::bluetoothd {

// A directory of test plug-ins: "single", "ordered" or "mixed".
std::string test_plugin_dir(const std::string& which);
// The stand-in's program and its command-line client.
std::string bluetoothd_sim_path();
std::string bluetoothd_sim_ctl_path();

// The signals of one interface and member (either empty: any) that reach a test's connection,
// kept in order of arrival.
class SignalRecorder {
public:
    SignalRecorder(sim::BusClient& client, std::string interface, std::string member);
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    const std::vector<sim::MessagePtr>& signals() const { return signals_; }
    // Dispatches the connection until `count` signals are there.
    bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data);

    sim::BusClient& client_;
    std::string interface_;
    std::string member_;
    std::string rule_;
    std::vector<sim::MessagePtr> signals_;
};

// A "PropertyChanged" signal read back: the name and the variant's value as "b true",
// "s text" or, for other types, the value's signature.
struct PropertyChange {
    std::string path;
    std::string name;
    std::string value;
    bool operator==(const PropertyChange& other) const {
        return path == other.path && name == other.name && value == other.value;
    }
};
std::ostream& operator<<(std::ostream& out, const PropertyChange& change);
PropertyChange read_property_change(DBusMessage* signal);

class PluginHostTest : public sim::BusAndDaemonTest {
protected:
    // Starts the daemon with `args` (plug-in directories and the rest).
    void Start(std::vector<std::string> args);
    // Starts it with the "single" plug-in directory and `more`.
    void StartWithPlugin(std::vector<std::string> more = {});

    sim::BusClient& client() { return daemon_->control(); }
    // Calls `member` of the plug-in's interface on the adapter's path.
    sim::BusClient::Reply CallPlugin(const std::string& adapter, const char* member,
                                     const std::function<void(DBusMessage*)>& append = nullptr,
                                     const char* plugin = "alpha");
    // The daemon's log line with `text`, waited for.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));
    // How often `text` is in the log so far, and where it first is (npos if not).
    size_t CountInLog(const std::string& text);
    size_t PositionInLog(const std::string& text);
    // Stops the daemon with SIGTERM and waits for it to end; its exit status.
    int Stop();
};

}  // namespace addons::bluetoothd
