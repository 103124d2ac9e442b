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

#include "bus_client.h"
#include "private_bus.h"
#include "sim_daemon.h"

namespace addons::bluetoothd::testing {

// A directory of test plug-ins: "single", "ordered" or "mixed".
std::string TestPluginDir(const std::string& which);

class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override;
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

    std::unique_ptr<sim::PrivateBus> bus_;
    std::unique_ptr<sim::SimDaemon> daemon_;
};

}  // namespace addons::bluetoothd::testing
