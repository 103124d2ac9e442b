// The daemon stand-in with both plug-ins loaded, busy (an application registered with vexa, a
// certification database installed, a device connected, a test indication sent), when the bus goes
// away under it: as a bus that shuts down (SIGTERM) or one that crashes (SIGKILL). The daemon ends
// on its own with status 1 and says why, running every plug-in's exit: no crash, and in the
// sanitizer builds no leak and no fault (either would change its status).
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "gatt/sim_gatt.h"
#include "wait_limit.h"

namespace {

using addons::sim::BusClient;
using addons::sim::MethodCall;
using addons::testing::kWaitLimit;

// The bus goes away as the parameter says: SIGTERM, a bus that shuts down; SIGKILL, one that
// crashes.
class BothPluginsBusLoss : public addons::sim::BusAndDaemonTest,
                           public ::testing::WithParamInterface<int> {};

TEST_P(BothPluginsBusLoss, TheDaemonEndsCleanlyWhenTheBusGoesAway) {
    ASSERT_NO_FATAL_FAILURE(
        StartDaemon({"--plugin-dir", VEXA_PLUGIN_DIR, "--plugin-dir", CERT_PLUGIN_DIR}));
    const std::string adapter = daemon_->adapter_path("");
    ASSERT_FALSE(adapter.empty());

    auto app = BusClient::connect(bus_->address());
    ASSERT_TRUE(app);
    auto registration = MethodCall("org.bluez", adapter.c_str(), "org.bluez.vexa", "Register");
    const char* agent = "/app/agent";
    dbus_message_append_args(registration.get(), DBUS_TYPE_OBJECT_PATH, &agent, DBUS_TYPE_INVALID);
    auto registered = app->call(registration.get());
    ASSERT_TRUE(registered.ok()) << registered.error_name << " " << registered.error_message;

    auto start = MethodCall("org.bluez", "/", "org.bluez.Cert", "StartCertification");
    const char* database = "large1";
    dbus_uint32_t quirks = 0x7F;
    dbus_message_append_args(start.get(), DBUS_TYPE_STRING, &database, DBUS_TYPE_UINT32, &quirks,
                             DBUS_TYPE_INVALID);
    auto started = app->call(start.get());
    ASSERT_TRUE(started.ok()) << started.error_name << " " << started.error_message;

    const char* device = "AA:BB:CC:DD:EE:01";
    ASSERT_TRUE(daemon_->add_device("", device, "none").ok());
    ASSERT_TRUE(daemon_->set_device_link("", device, "le-public", 1).ok());
    ASSERT_TRUE(daemon_->connect_device("", device).ok());
    // A test indication to the device, configured for it at 0x0063: its result may still be
    // due when the bus goes.
    addons::sim::SimGatt gatt(*daemon_);
    ASSERT_TRUE(gatt.set_client_config("", device, 0x0063, 0x0003).ok());
    auto indication = MethodCall("org.bluez", "/", "org.bluez.Cert", "TestIndication");
    ASSERT_TRUE(app->call(indication.get()).ok());

    StopBus(GetParam());
    EXPECT_EQ(daemon_->process().wait_exit(kWaitLimit), 1) << daemon_->log();
    const std::string& log = daemon_->log();
    EXPECT_NE(log.find("bluetoothd-sim: the bus closed the connection\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("bluetoothd-sim: gone\n"), std::string::npos) << log;
    EXPECT_FALSE(addons::testing::ChildProcess::has_sanitizer_report(daemon_->process().err()))
        << daemon_->process().err();
}

INSTANTIATE_TEST_SUITE_P(Signals, BothPluginsBusLoss, ::testing::Values(SIGTERM, SIGKILL));

}  // namespace
