// A plug-in's whole life in the daemon stand-in with the Nth allocation of its own code failing,
// N = 1, 2, ...: loaded and initialised with two adapters present (init registers the driver,
// which probes both), then the daemon ends (exit, every adapter removed, the plug-in closed).
// The plug-in's directory is the program's argument: vexa's or certification's. At every N: no
// crash and no leak (LeakSanitizer, in the ASan build); a failed init or probe is a stated
// failure, and a run without failure loads the plug-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "alloc_failure_window.h"
#include "embedded_daemon.h"
#include "plugin_alloc_failure_test_fixture.h"
#include "plugin_calls.h"
#include "private_bus.h"

namespace addons::plugin_fuzz {
namespace {

std::string g_plugin_dir;

TEST(PluginLoadAllocFailure, InitProbeRemoveAndExit) {
    ASSERT_FALSE(g_plugin_dir.empty());
    auto bus = sim::PrivateBus::start();
    ASSERT_NE(bus, nullptr);
    bluetoothd::set_plugin_call_observer(observe_plugin);
    bool loaded = false;
    const size_t last = testing::sweep_alloc_failure_windows(
        [&](size_t) {
            AllocFailureWindows::pause();
            std::unique_ptr<bluetoothd::EmbeddedDaemon> daemon =
                bluetoothd::EmbeddedDaemon::start(bluetoothd::DaemonOptions{});
            ASSERT_NE(daemon, nullptr);
            ASSERT_TRUE(daemon->daemon().add_adapter("hci0", "00:11:22:33:44:55").ok());
            ASSERT_TRUE(daemon->daemon().add_adapter("hci1", "00:11:22:33:44:66").ok());
            AllocFailureWindows::resume();
            loaded = daemon->load_plugins(g_plugin_dir);
            daemon.reset();
        },
        [&](size_t n, bool hit) {
            if (!hit) {
                EXPECT_TRUE(loaded) << "N = " << n;
            }
            EXPECT_FALSE(testing::alloc_failure_leaks_found()) << "N = " << n;
        },
        2000);
    bluetoothd::set_plugin_call_observer(nullptr);
    EXPECT_GT(last, 0u);
    std::printf("highest N: %zu\n", last);
}

}  // namespace
}  // namespace addons::plugin_fuzz

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) addons::plugin_fuzz::g_plugin_dir = argv[1];
    return RUN_ALL_TESTS();
}
