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

#include "bus_client.h"
#include "gatt/sim_gatt.h"
#include "private_bus.h"
#include "sim_daemon.h"
#include "wait_limit.h"

namespace {

using addons::sim::BusClient;
using addons::sim::MethodCall;
using addons::sim::PrivateBus;
using addons::sim::SimDaemon;
using addons::testing::kWaitLimit;

TEST(BothPluginsBusLoss, TheDaemonEndsCleanlyWhenTheBusGoesAway) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "the bus shuts down" : "the bus crashes");
        auto bus = PrivateBus::start();
        ASSERT_TRUE(bus);
        auto daemon = SimDaemon::start(
            *bus, {"--plugin-dir", VEXA_PLUGIN_DIR, "--plugin-dir", CERT_PLUGIN_DIR});
        ASSERT_TRUE(daemon);
        const std::string adapter = daemon->adapter_path("");
        ASSERT_FALSE(adapter.empty());

        auto app = BusClient::connect(bus->address());
        ASSERT_TRUE(app);
        auto registration = MethodCall("org.bluez", adapter.c_str(), "org.bluez.vexa", "Register");
        const char* agent = "/app/agent";
        dbus_message_append_args(registration.get(), DBUS_TYPE_OBJECT_PATH, &agent,
                                 DBUS_TYPE_INVALID);
        auto registered = app->call(registration.get());
        ASSERT_TRUE(registered.ok()) << registered.error_name << " " << registered.error_message;

        auto start = MethodCall("org.bluez", "/", "org.bluez.Cert", "StartCertification");
        const char* database = "large1";
        dbus_uint32_t quirks = 0x7F;
        dbus_message_append_args(start.get(), DBUS_TYPE_STRING, &database, DBUS_TYPE_UINT32,
                                 &quirks, DBUS_TYPE_INVALID);
        auto started = app->call(start.get());
        ASSERT_TRUE(started.ok()) << started.error_name << " " << started.error_message;

        const char* device = "AA:BB:CC:DD:EE:01";
        ASSERT_TRUE(daemon->add_device("", device, "none").ok());
        ASSERT_TRUE(daemon->set_device_link("", device, "le-public", 1).ok());
        ASSERT_TRUE(daemon->connect_device("", device).ok());
        // A test indication to the device, configured for it at 0x0063: its result may still be
        // due when the bus goes.
        addons::sim::SimGatt gatt(*daemon);
        ASSERT_TRUE(gatt.set_client_config("", device, 0x0063, 0x0003).ok());
        auto indication = MethodCall("org.bluez", "/", "org.bluez.Cert", "TestIndication");
        ASSERT_TRUE(app->call(indication.get()).ok());

        bus->stop(signal);
        EXPECT_EQ(daemon->process().wait_exit(kWaitLimit), 1) << daemon->log();
        const std::string& log = daemon->log();
        EXPECT_NE(log.find("bluetoothd-sim: the bus closed the connection\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("bluetoothd-sim: gone\n"), std::string::npos) << log;
        EXPECT_FALSE(addons::testing::ChildProcess::has_sanitizer_report(daemon->process().err()))
            << daemon->process().err();
    }
}

}  // namespace
