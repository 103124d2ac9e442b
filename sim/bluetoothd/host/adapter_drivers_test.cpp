// Adapter drivers: every driver probes every adapter, present or new, in registration order; an
// adapter that goes is removed from exactly the drivers that probed it, latest first; a driver
// unregistered leaves every adapter it probed. In-process on the daemon's own adapters, then
// through the test plug-in on a real bus.
#include "adapter_drivers.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "btd_objects.h"
#include "plugin_host_fixture.h"

namespace addons::bluetoothd {
namespace {

std::vector<std::string> g_trace;
// The adapter name each driver refuses to take (its probe fails), if any.
std::string g_refused_by_second;
AdapterDrivers* g_registry = nullptr;

std::string name_of(btd_adapter* handle) {
    Adapter* adapter = adapter_of(handle);
    return adapter ? adapter->name() : "(unknown)";
}

int probe_first(btd_adapter* a) {
    g_trace.push_back("first probe " + name_of(a));
    return 0;
}
void remove_first(btd_adapter* a) {
    g_trace.push_back("first remove " + name_of(a));
}
int probe_second(btd_adapter* a) {
    g_trace.push_back("second probe " + name_of(a));
    return name_of(a) == g_refused_by_second ? -ENODEV : 0;
}
void remove_second(btd_adapter* a) {
    g_trace.push_back("second remove " + name_of(a));
}

btd_adapter_driver g_first = {"first", probe_first, remove_first};
btd_adapter_driver g_second = {"second", probe_second, remove_second};

// A driver that unregisters itself from its own probe.
int probe_quitter(btd_adapter* a);
void remove_quitter(btd_adapter* a) {
    g_trace.push_back("quitter remove " + name_of(a));
}
btd_adapter_driver g_quitter = {"quitter", probe_quitter, remove_quitter};
int probe_quitter(btd_adapter* a) {
    g_trace.push_back("quitter probe " + name_of(a));
    g_registry->remove(&g_quitter);
    return 0;
}

class AdapterDriversTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        g_refused_by_second.clear();
        g_registry = &drivers_;
        for (const char* name : {"hci0", "hci1"}) {
            adapters_.push_back(
                std::make_unique<Adapter>(name, "00:00:00:00:00:0" + std::string(1, name[3]),
                                          std::string("/org/bluez/1/") + name));
        }
    }
    void TearDown() override { g_registry = nullptr; }

    std::vector<Adapter*> present() {
        std::vector<Adapter*> out;
        for (auto& a : adapters_) out.push_back(a.get());
        return out;
    }

    AdapterDrivers drivers_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
};

using Trace = std::vector<std::string>;

TEST_F(AdapterDriversTest, ProbesPresentAdaptersAtRegistrationAndNewOnesAsTheyCome) {
    EXPECT_EQ(drivers_.add(&g_first, present()), 0);
    EXPECT_EQ(drivers_.add(&g_second, present()), 0);
    EXPECT_EQ(g_trace, (Trace{"first probe hci0", "first probe hci1", "second probe hci0",
                              "second probe hci1"}));
    g_trace.clear();
    Adapter hci2("hci2", "00:00:00:00:00:02", "/org/bluez/1/hci2");
    drivers_.probe(hci2);
    EXPECT_EQ(g_trace, (Trace{"first probe hci2", "second probe hci2"}));
    g_trace.clear();
    drivers_.unprobe(hci2);
    EXPECT_EQ(g_trace, (Trace{"second remove hci2", "first remove hci2"}));
}

TEST_F(AdapterDriversTest, RemovesOnlyWhatEachDriverProbedSuccessfully) {
    g_refused_by_second = "hci0";
    drivers_.add(&g_first, present());
    drivers_.add(&g_second, present());
    g_trace.clear();
    drivers_.unprobe(*adapters_[0]);
    EXPECT_EQ(g_trace, Trace{"first remove hci0"});
    g_trace.clear();
    drivers_.remove(&g_second);
    EXPECT_EQ(g_trace, Trace{"second remove hci1"});
    EXPECT_FALSE(drivers_.registered(&g_second));
    g_trace.clear();
    // Unregistered: not probed again, not removed twice.
    drivers_.probe(*adapters_[0]);
    drivers_.unprobe(*adapters_[1]);
    EXPECT_EQ(g_trace, (Trace{"first probe hci0", "first remove hci1"}));
}

TEST_F(AdapterDriversTest, RefusesNamelessAndDuplicateDrivers) {
    btd_adapter_driver nameless = {nullptr, probe_first, remove_first};
    EXPECT_EQ(drivers_.add(nullptr, present()), -EINVAL);
    EXPECT_EQ(drivers_.add(&nameless, present()), -EINVAL);
    EXPECT_EQ(drivers_.add(&g_first, {}), 0);
    EXPECT_EQ(drivers_.add(&g_first, present()), -EALREADY);
    EXPECT_TRUE(g_trace.empty());
    drivers_.remove(&g_second);  // never registered: nothing happens
    EXPECT_EQ(drivers_.all(), std::vector<btd_adapter_driver*>{&g_first});
}

TEST_F(AdapterDriversTest, AProbeMayUnregisterItsOwnDriver) {
    EXPECT_EQ(drivers_.add(&g_quitter, present()), 0);
    // Gone after its first probe: that probe is not remembered, the second adapter not probed.
    EXPECT_EQ(g_trace, Trace{"quitter probe hci0"});
    EXPECT_FALSE(drivers_.registered(&g_quitter));
    drivers_.unprobe(*adapters_[0]);
    EXPECT_EQ(g_trace, Trace{"quitter probe hci0"});
}

class AdapterDriversOnTheBusTest : public PluginHostTest {};

TEST_F(AdapterDriversOnTheBusTest, ProbesEveryAdapterAndRemovesItBeforeTheAdapterGoes) {
    StartWithPlugin({"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"});
    std::string hci0 = daemon_->adapter_path("hci0");
    std::string hci1 = daemon_->adapter_path("hci1");
    EXPECT_LT(PositionInLog("alpha: probe " + hci0), PositionInLog("alpha: probe " + hci1));
    ASSERT_TRUE(daemon_->add_adapter("hci2", "00:11:22:33:44:77").ok());
    std::string hci2 = daemon_->adapter_path("hci2");
    EXPECT_TRUE(WaitForLog("alpha: probe " + hci2));
    EXPECT_TRUE(CallPlugin("hci2", "LogLines").ok());

    ASSERT_TRUE(daemon_->remove_adapter("hci1").ok());
    ASSERT_TRUE(WaitForLog("adapter hci1 removed"));
    // The driver let go while the adapter was complete: its interface is gone with it.
    EXPECT_LT(PositionInLog("alpha: remove " + hci1), PositionInLog("adapter hci1 removed"));
    sim::MessagePtr call =
        sim::MethodCall("org.bluez", hci1.c_str(), "org.bluez.sim.TestPlugin.alpha", "LogLines");
    EXPECT_EQ(client().call(call.get()).error_name, DBUS_ERROR_UNKNOWN_OBJECT);

    // At shut-down the plug-in's exit unregisters its driver: removed from the other two only.
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(CountInLog("alpha: remove " + hci0), 1u);
    EXPECT_EQ(CountInLog("alpha: remove " + hci1), 1u);
    EXPECT_EQ(CountInLog("alpha: remove " + hci2), 1u);
    EXPECT_LT(PositionInLog("alpha: remove " + hci0), PositionInLog("alpha: remove " + hci2));
}

}  // namespace
}  // namespace addons::bluetoothd
