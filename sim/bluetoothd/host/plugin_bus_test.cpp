// The D-Bus layer plug-ins use: exact-signature dispatch, the answer to a handler that gives no
// reply, error replies, introspection, signals emitted from a plug-in's table, registrations
// refused, and signal watches that see the daemon's own "PropertyChanged" through the bus.
#include <string>
#include <vector>

#include "plugin_host_fixture.h"

namespace addons::bluetoothd {
namespace {

using namespace std::chrono_literals;

constexpr const char kDevice[] = "AA:BB:CC:DD:EE:FF";

class PluginBusTest : public PluginHostTest {
protected:
    std::function<void(DBusMessage*)> Strings(std::vector<std::string> texts) {
        return [texts](DBusMessage* m) {
            for (const auto& t : texts) {
                const char* p = t.c_str();
                dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
            }
        };
    }
};

TEST_F(PluginBusTest, ReachesAHandlerOnlyWithTheExactSignature) {
    StartWithPlugin();
    auto reply = CallPlugin("", "Echo", Strings({"hello"}));
    ASSERT_TRUE(reply.ok()) << reply.error_name;
    EXPECT_EQ(sim::ReplyString(reply.message.get()), "hello");
    const struct {
        const char* what;
        std::function<void(DBusMessage*)> append;
    } wrong[] = {
        {"no argument", nullptr},
        {"two strings", Strings({"a", "b"})},
        {"a number",
         [](DBusMessage* m) {
             dbus_uint32_t n = 1;
             dbus_message_append_args(m, DBUS_TYPE_UINT32, &n, DBUS_TYPE_INVALID);
         }},
    };
    for (const auto& c : wrong) {
        auto refused = CallPlugin("", "Echo", c.append);
        EXPECT_EQ(refused.error_name, "org.bluez.Error.InvalidArguments") << c.what;
        EXPECT_EQ(refused.error_message, "Invalid arguments in method call") << c.what;
    }
    EXPECT_EQ(CountInLog("alpha: Echo"), 1u);
    EXPECT_EQ(CallPlugin("", "Nothing").error_name, DBUS_ERROR_UNKNOWN_METHOD);
}

TEST_F(PluginBusTest, AnswersAHandlerThatGivesNoReply) {
    StartWithPlugin();
    auto reply = CallPlugin("", "Silent");
    EXPECT_EQ(reply.error_name, DBUS_ERROR_NO_REPLY);
    EXPECT_EQ(reply.error_message, "Method handler gave no reply");
    EXPECT_EQ(CountInLog("alpha: Silent"), 1u);
}

TEST_F(PluginBusTest, ErrorRepliesCarryTheDaemonsNamesAndTexts) {
    StartWithPlugin();
    const struct {
        const char* which;
        const char* name;
        const char* text;
    } cases[] = {
        {"invalid", "org.bluez.Error.InvalidArguments", "Invalid arguments in method call"},
        {"not-ready", "org.bluez.Error.NotReady", "Resource Not Ready"},
        {"exists", "org.bluez.Error.AlreadyExists", "Already Exists"},
        {"attrib_db_add", "org.bluez.Error.Failed", "attrib_db_add"},
    };
    for (const auto& c : cases) {
        auto reply = CallPlugin("", "Error", Strings({c.which}));
        EXPECT_EQ(reply.error_name, c.name) << c.which;
        EXPECT_EQ(reply.error_message, c.text) << c.which;
    }
}

TEST_F(PluginBusTest, IntrospectionCoversPluginInterfaces) {
    StartWithPlugin();
    std::string path = daemon_->adapter_path("");
    sim::MessagePtr call = sim::MethodCall("org.bluez", path.c_str(),
                                           "org.freedesktop.DBus.Introspectable", "Introspect");
    auto reply = client().call(call.get());
    ASSERT_TRUE(reply.ok());
    std::string xml = sim::ReplyString(reply.message.get());
    for (const char* part : {
             "<interface name=\"org.bluez.sim.TestPlugin.alpha\">",
             "<method name=\"Echo\"><arg type=\"s\" direction=\"in\"/>"
             "<arg type=\"s\" direction=\"out\"/></method>",
             "<method name=\"Device\"><arg type=\"o\" direction=\"in\"/><arg type=\"s\" "
             "direction=\"out\"/><arg type=\"s\" direction=\"out\"/><arg type=\"y\" "
             "direction=\"out\"/><arg type=\"b\" direction=\"out\"/><arg type=\"u\" "
             "direction=\"out\"/></method>",
             "<signal name=\"Event\"><arg type=\"s\"/></signal>",
             "<interface name=\"org.bluez.Adapter\">",
         }) {
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    }
}

TEST_F(PluginBusTest, EmitsOnlyDeclaredSignalsWithTheirExactSignature) {
    StartWithPlugin();
    SignalRecorder events(client(), "org.bluez.sim.TestPlugin.alpha", "");
    auto reply = CallPlugin("", "Emit", Strings({"ping"}));
    ASSERT_TRUE(reply.ok()) << reply.error_name;
    dbus_bool_t right = FALSE, wrong = TRUE, unknown = TRUE;
    ASSERT_TRUE(dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_BOOLEAN, &right,
                                      DBUS_TYPE_BOOLEAN, &wrong, DBUS_TYPE_BOOLEAN, &unknown,
                                      DBUS_TYPE_INVALID));
    EXPECT_TRUE(right);
    EXPECT_FALSE(wrong);
    EXPECT_FALSE(unknown);
    ASSERT_TRUE(events.wait_for(1));
    DBusMessage* event = events.signals()[0].get();
    EXPECT_STREQ(dbus_message_get_member(event), "Event");
    EXPECT_EQ(dbus_message_get_path(event), daemon_->adapter_path(""));
    EXPECT_STREQ(dbus_message_get_signature(event), "s");
    // Only the one: the refused emissions sent nothing.
    client().dispatch_until([] { return false; }, 200ms);
    EXPECT_EQ(events.signals().size(), 1u);
    EXPECT_EQ(CountInLog("plug-in signal org.bluez.sim.TestPlugin.alpha.Event from"), 1u);
    EXPECT_EQ(CountInLog("plug-in signal org.bluez.sim.TestPlugin.alpha.Nothing from"), 1u);
}

TEST_F(PluginBusTest, RefusesRegistrationsThatCannotBe) {
    StartWithPlugin();
    std::string adapter = daemon_->adapter_path("");
    const struct {
        std::string path;
        std::string name;
        bool registered;
    } cases[] = {
        {"/org/bluez/test", "org.bluez.sim.Other", true},
        {adapter, "org.bluez.sim.TestPlugin.alpha", false},  // already there
        {adapter, "org.bluez.Adapter", false},               // the daemon's own
        {"not/a/path", "org.bluez.sim.Other", false},
        {"/org/bluez/test", "not an interface", false},
    };
    for (const auto& c : cases) {
        auto reply = CallPlugin("", "RegisterOther", Strings({c.path, c.name}));
        ASSERT_TRUE(reply.ok()) << reply.error_name;
        dbus_bool_t registered = !c.registered;
        dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_BOOLEAN, &registered,
                              DBUS_TYPE_INVALID);
        EXPECT_EQ(registered != 0, c.registered) << c.path << " " << c.name;
    }
    // The one that was registered was unregistered at once, which called its destroy function.
    EXPECT_EQ(CountInLog("alpha: other interface destroyed, data other"), 1u);
}

TEST_F(PluginBusTest, RefusesAnInterfaceNamedOnTheCommandLine) {
    StartWithPlugin({"--refuse-interface", "org.bluez.sim.TestPlugin.alpha"});
    std::string path = daemon_->adapter_path("");
    EXPECT_EQ(CountInLog("plug-in interface org.bluez.sim.TestPlugin.alpha on " + path +
                         " refused: refused by --refuse-interface"),
              1u);
    EXPECT_EQ(CountInLog("error: alpha: cannot register org.bluez.sim.TestPlugin.alpha on " + path),
              1u);
    EXPECT_EQ(CountInLog("driver alpha-driver: probe hci0: -5"), 1u);
    EXPECT_EQ(CallPlugin("", "Echo", Strings({"x"})).error_name, DBUS_ERROR_UNKNOWN_METHOD);
    // Not probed, so not removed at shut-down.
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(CountInLog("alpha: remove"), 0u);
}

TEST_F(PluginBusTest, WatchesSeeTheDaemonsOwnDeviceSignals) {
    StartWithPlugin({"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"});
    ASSERT_TRUE(daemon_->add_device("hci0", kDevice, "none").ok());
    std::string device = daemon_->device_path("hci0", kDevice);
    std::string hci0 = daemon_->adapter_path("hci0");
    std::string hci1 = daemon_->adapter_path("hci1");
    ASSERT_TRUE(daemon_->connect_device("hci0", kDevice).ok());
    // Every adapter's watch sees it; only hci0 finds the device among its own.
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + device + " Connected 1 on " + hci0 +
                           " (its device)"));
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + device + " Connected 1 on " + hci1 +
                           " (not its device)"));
    ASSERT_TRUE(daemon_->disconnect_device("hci0", kDevice).ok());
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + device + " Connected 0 on " + hci0));
    ASSERT_TRUE(daemon_->emit_device_property("hci0", kDevice, "Trusted", true).ok());
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + device + " Trusted 1 on " + hci0));
}

TEST_F(PluginBusTest, WatchesIgnoreTheSameSignalFromAnotherSender) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    sim::MessagePtr forged(dbus_message_new_signal("/forged/dev_00_00_00_00_00_01",
                                                   "org.bluez.Device", "PropertyChanged"));
    DBusMessageIter iter, variant;
    const char* name = "Connected";
    dbus_bool_t yes = TRUE;
    dbus_message_iter_init_append(forged.get(), &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
    dbus_message_iter_close_container(&iter, &variant);
    client().send(forged.get());
    // The daemon's own signal, sent after the forged one, is seen; the forged one never.
    ASSERT_TRUE(daemon_->connect_device("", kDevice).ok());
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + daemon_->device_path("", kDevice)));
    EXPECT_EQ(CountInLog("/forged/"), 0u);
}

TEST_F(PluginBusTest, AWatchWhoseHandlerSaysFalseIsRemoved) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    auto reply = CallPlugin("", "AddOneShotWatch");
    ASSERT_TRUE(reply.ok());
    dbus_uint32_t id = 0;
    dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    EXPECT_NE(id, 0u);
    std::string device = daemon_->device_path("", kDevice);
    ASSERT_TRUE(daemon_->connect_device("", kDevice).ok());
    EXPECT_TRUE(WaitForLog("alpha: one-shot watch destroyed"));
    ASSERT_TRUE(daemon_->disconnect_device("", kDevice).ok());
    // The permanent watch still sees the second signal; the one-shot did not.
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + device + " Connected 0"));
    EXPECT_EQ(CountInLog("alpha: one-shot " + device), 1u);
    EXPECT_EQ(CountInLog("signal watch " + std::to_string(id) + " removed"), 1u);
}

}  // namespace
}  // namespace addons::bluetoothd
