#include "plugin_host_fixture.h"

#include <signal.h>

namespace addons::bluetoothd::testing {

std::string TestPluginDir(const std::string& which) {
    return std::string(BLUETOOTHD_TEST_PLUGINS) + "/" + which;
}

void PluginHostTest::SetUp() {
    bus_ = sim::PrivateBus::start();
    ASSERT_TRUE(bus_);
}

void PluginHostTest::Start(std::vector<std::string> args) {
    daemon_ = sim::SimDaemon::start(*bus_, std::move(args));
    ASSERT_TRUE(daemon_);
}

void PluginHostTest::StartWithPlugin(std::vector<std::string> more) {
    std::vector<std::string> args = {"--plugin-dir", TestPluginDir("single")};
    args.insert(args.end(), more.begin(), more.end());
    Start(std::move(args));
}

sim::BusClient::Reply PluginHostTest::CallPlugin(const std::string& adapter, const char* member,
                                                 const std::function<void(DBusMessage*)>& append,
                                                 const char* plugin) {
    std::string path = daemon_->adapter_path(adapter);
    std::string interface = std::string("org.bluez.sim.TestPlugin.") + plugin;
    sim::MessagePtr call = sim::MethodCall("org.bluez", path.c_str(), interface.c_str(), member);
    if (append) append(call.get());
    return client().call(call.get(), std::chrono::seconds(10));
}

bool PluginHostTest::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return daemon_->wait_for_log(text, limit);
}

size_t PluginHostTest::CountInLog(const std::string& text) {
    const std::string& log = daemon_->log();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

size_t PluginHostTest::PositionInLog(const std::string& text) {
    return daemon_->log().find(text);
}

int PluginHostTest::Stop() {
    daemon_->process().send_signal(SIGTERM);
    return daemon_->process().wait_exit(std::chrono::seconds(10)).value_or(-1);
}

}  // namespace addons::bluetoothd::testing
