// The daemon embedded in a test process, as benchmarks and fuzzers use it: plug-ins loaded into
// this executable resolve the daemon's functions here, a client on the same bus reaches them, and
// destroying the daemon runs the exits and frees the name for the next one.
#include "embedded_daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bus_client.h"
#include "plugin_host_fixture.h"
#include "private_bus.h"

namespace addons::bluetoothd {
namespace {

using namespace std::chrono_literals;

class EmbeddedDaemonTest : public ::testing::Test {
protected:
    // libdbus reads the system bus address once per process: one bus serves every test.
    static void SetUpTestSuite() { bus_ = sim::PrivateBus::start().release(); }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bus_);
        client_ = sim::BusClient::connect(bus_->address());
        ASSERT_TRUE(client_);
    }

    // Calls `member` of the test plug-in on `path` while the embedded daemon runs its loop.
    sim::MessagePtr Call(EmbeddedDaemon& daemon, const std::string& path, const char* member) {
        sim::MessagePtr call =
            sim::MethodCall("org.bluez", path.c_str(), "org.bluez.sim.TestPlugin.alpha", member);
        const char* text = "in-process";
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        DBusPendingCall* raw = nullptr;
        if (!dbus_connection_send_with_reply(client_->get(), call.get(), &raw, 10000) || !raw) {
            return nullptr;
        }
        sim::PendingCallPtr pending(raw);
        dbus_connection_flush(client_->get());
        daemon.run_until(
            [&] {
                dbus_connection_read_write_dispatch(client_->get(), 0);
                return dbus_pending_call_get_completed(raw) != 0;
            },
            10s);
        if (!dbus_pending_call_get_completed(raw)) return nullptr;
        return sim::MessagePtr(dbus_pending_call_steal_reply(raw));
    }

    static sim::PrivateBus* bus_;
    std::unique_ptr<sim::BusClient> client_;
};

sim::PrivateBus* EmbeddedDaemonTest::bus_ = nullptr;

TEST_F(EmbeddedDaemonTest, HostsPluginsInThisProcess) {
    auto embedded = EmbeddedDaemon::start(DaemonOptions{});
    ASSERT_TRUE(embedded);
    EXPECT_FALSE(EmbeddedDaemon::start(DaemonOptions{})) << "only one per process";
    ASSERT_TRUE(embedded->load_plugins(test_plugin_dir("single")));
    EXPECT_EQ(embedded->plugins().names(), std::vector<std::string>{"alpha"});
    auto added = embedded->daemon().add_adapter("hci0", "00:11:22:33:44:55");
    ASSERT_TRUE(added.ok());
    Adapter* adapter = *added;
    EXPECT_TRUE(
        embedded->daemon().bus().find_interface(adapter->path(), "org.bluez.sim.TestPlugin.alpha"));
    sim::MessagePtr reply = Call(*embedded, adapter->path(), "Echo");
    ASSERT_TRUE(reply);
    EXPECT_EQ(sim::ReplyString(reply.get()), "in-process");
    EXPECT_TRUE(embedded->run_until(nullptr, 0ms));
}

TEST_F(EmbeddedDaemonTest, ShutsDownSoThatTheNextOneStarts) {
    for (int round = 0; round < 2; ++round) {
        auto embedded = EmbeddedDaemon::start(DaemonOptions{}, round == 0);
        ASSERT_TRUE(embedded) << "round " << round;
        EXPECT_EQ(main_opts.attrib_server, round == 0 ? TRUE : FALSE);
        ASSERT_TRUE(embedded->load_plugins(test_plugin_dir("single")));
        ASSERT_TRUE(embedded->daemon().add_adapter("hci0", "00:11:22:33:44:55").ok());
        EXPECT_EQ(embedded->host().drivers().all().size(), 1u);
    }
    // The last one released the name.
    sim::MessagePtr call = sim::MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner");
    const char* name = "org.bluez";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    auto reply = client_->call(call.get());
    ASSERT_TRUE(reply.ok());
    dbus_bool_t has_owner = TRUE;
    dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_BOOLEAN, &has_owner,
                          DBUS_TYPE_INVALID);
    EXPECT_FALSE(has_owner);
}

}  // namespace
}  // namespace addons::bluetoothd
