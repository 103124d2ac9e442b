// Plug-in loading as the daemon does it: which files are loaded and which refused (each with
// its line), initialisation by priority, a failing init dropped with what it registered, the
// attribute-server switch, and exit in reverse order at shut-down, before the adapters go.
#include <stdlib.h>

#include "plugin_host_fixture.h"

namespace addons::bluetoothd {
namespace {

using namespace std::chrono_literals;

class PluginLoaderTest : public PluginHostTest {};

const char* reply_text(const sim::BusClient::Reply& reply) {
    return reply.ok() ? "ok" : reply.error_name.c_str();
}

TEST_F(PluginLoaderTest, LoadsAcceptedPluginsAndRefusesEveryOtherWithALine) {
    std::string dir = test_plugin_dir("mixed");
    Start({"--plugin-dir", dir});
    const std::vector<std::string> lines = {
        "plugin alpha loaded from " + dir + "/alpha.so\n",
        "plugin " + dir + "/garbage.so: cannot load: ",
        "plugin " + dir + "/nameless.so refused: no bluetooth_plugin_desc\n",
        "plugin " + dir +
            "/old.so refused: version \"orvelle-1.2.3.9\" is not \"orvelle-1.2.3.10\"\n",
        "plugin " + dir + "/twin.so refused: a plug-in named alpha is already loaded\n",
        "plugin failing loaded from " + dir + "/failing.so\n",
        "plugin failing init failed: -5\n",
        "plugin alpha initialised\n",
    };
    for (const auto& line : lines) EXPECT_EQ(CountInLog(line), 1u) << line << daemon_->log();
    // A refused plug-in never runs; a file that is not "*.so" is not looked at.
    EXPECT_EQ(CountInLog("old: init"), 0u);
    EXPECT_EQ(CountInLog("nodesc: init"), 0u);
    EXPECT_EQ(CountInLog("README"), 0u);
    EXPECT_EQ(CountInLog("TestPlugin: alpha: init"), 1u);
    EXPECT_EQ(CountInLog("alpha: probe"), 1u);
    EXPECT_TRUE(CallPlugin("hci0", "Echo", [](DBusMessage* m) {
                    const char* text = "still here";
                    dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
                }).ok());
}

TEST_F(PluginLoaderTest, DropsAFailingPluginWithTheDriverItRegistered) {
    Start({"--plugin-dir", test_plugin_dir("mixed")});
    EXPECT_LT(PositionInLog("plugin failing init failed: -5"),
              PositionInLog("driver failing-driver unregistered"));
    EXPECT_NE(PositionInLog("plugin failing dropped"), std::string::npos);
    // Its driver would now call into an unloaded image: a new adapter must not reach it.
    ASSERT_TRUE(daemon_->add_adapter("hci1", "00:11:22:33:44:66").ok());
    ASSERT_TRUE(WaitForLog("driver alpha-driver: probe hci1: 0"));
    EXPECT_EQ(CountInLog("failing-driver: probe"), 0u);
    EXPECT_EQ(CallPlugin("hci1", "Echo", nullptr, "failing").error_name, DBUS_ERROR_UNKNOWN_METHOD);
    EXPECT_EQ(Stop(), 0);
}

TEST_F(PluginLoaderTest, InitialisesByPriorityAndExitsInReverseBeforeTheAdaptersGo) {
    Start({"--plugin-dir", test_plugin_dir("ordered"), "--adapter", "hci0,00:11:22:33:44:55"});
    // Loaded in name order, beta (priority 10) initialised first.
    EXPECT_LT(PositionInLog("plugin alpha loaded"), PositionInLog("plugin beta loaded"));
    EXPECT_LT(PositionInLog("beta: init"), PositionInLog("alpha: init"));
    // The first adapter comes after the plug-ins: each driver probes it, in registration order.
    EXPECT_LT(PositionInLog("alpha: init"), PositionInLog("adapter hci0 added"));
    EXPECT_LT(PositionInLog("driver beta-driver: probe hci0: 0"),
              PositionInLog("driver alpha-driver: probe hci0: 0"));
    EXPECT_EQ(Stop(), 0);
    size_t alpha_exit = PositionInLog("alpha: exit");
    size_t beta_exit = PositionInLog("beta: exit");
    ASSERT_NE(alpha_exit, std::string::npos) << daemon_->log();
    EXPECT_LT(alpha_exit, beta_exit);
    EXPECT_LT(beta_exit, PositionInLog("adapter hci0 removed"));
    // Each exit unregistered its driver, which removed it from the adapter.
    EXPECT_LT(alpha_exit, PositionInLog("alpha: remove"));
    EXPECT_LT(PositionInLog("alpha: remove"), beta_exit);
}

TEST_F(PluginLoaderTest, LoadsAPluginOnceWhenItsDirectoryIsGivenTwice) {
    std::string dir = test_plugin_dir("single");
    Start({"--plugin-dir", dir, "--plugin-dir", dir});
    EXPECT_EQ(CountInLog("plugin alpha loaded from"), 1u);
    EXPECT_EQ(CountInLog("plugin " + dir + "/alpha.so refused: a plug-in named alpha is already"),
              1u);
    EXPECT_EQ(CountInLog("alpha: init"), 1u);
}

TEST_F(PluginLoaderTest, PassesTheAttributeServerSwitchToPlugins) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{}, "alpha: init, attribute server on"},
        {{"--no-attribute-server"}, "alpha: init, attribute server off"},
    };
    for (const auto& c : cases) {
        StartWithPlugin(c.args);
        EXPECT_EQ(CountInLog(c.line), 1u) << c.line;
        EXPECT_EQ(Stop(), 0);
    }
}

TEST_F(PluginLoaderTest, LeavingTheBusRunsNoExit) {
    StartWithPlugin();
    EXPECT_STREQ(reply_text(daemon_->leave()), "ok");
    EXPECT_EQ(daemon_->process().wait_exit(10s), 0);
    EXPECT_EQ(CountInLog("alpha: exit"), 0u);
    EXPECT_EQ(CountInLog("alpha: remove"), 0u);
}

TEST(PluginLoaderCommandLine, RefusesUnusablePluginOptionsWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--plugin-dir", "/nonexistent/bluetoothd-sim-plugins"},
        {"--refuse-interface", "not an interface"},
        {"--refuse-interface", "org..bluez"},
    };
    for (auto args : cases) {
        std::string shown = args[0] + " " + args[1];
        args.insert(args.begin(), bluetoothd_sim_path());
        addons::testing::ChildProcess::Options options;
        options.argv = args;
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bluetoothd-sim-test"}};
        auto child = addons::testing::ChildProcess::start(options);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->wait_exit(10s), 2) << shown;
    }
}

// A directory that opens but cannot be listed to its end (a 32-bit readdir's EOVERFLOW, an I/O
// error) is as bad as one that cannot be opened: the daemon must not run as if it held no
// plug-ins.
TEST_F(PluginLoaderTest, ADirectoryThatCannotBeListedEndsTheDaemonWithStatusTwo) {
    addons::testing::ChildProcess::Options options;
    options.argv = {bluetoothd_sim_path(), "--plugin-dir", test_plugin_dir("single")};
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"LD_PRELOAD", FAILING_READDIR}};
    auto child = addons::testing::ChildProcess::start(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(30s), 2);
}

}  // namespace
}  // namespace addons::bluetoothd
