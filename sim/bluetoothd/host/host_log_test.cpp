// What plug-ins log reaches the daemon's log: every Android log line with its priority letter
// and tag (debug and verbose too, whatever the environment asks), "-" for a line without a tag,
// and error() lines.
#include <stdlib.h>

#include "plugin_host_fixture.h"

namespace addons::bluetoothd {
namespace {

class HostLogTest : public PluginHostTest, public ::testing::WithParamInterface<const char*> {};

// The environment's setting, a minimum priority or a tag filter that the plug-in's image applies
// when it loads, is overridden: the daemon prints everything.
INSTANTIATE_TEST_SUITE_P(AndroidLogTags, HostLogTest,
                         ::testing::Values("*:e", "TestPlugin:e *:s", "AT:v"));

TEST_P(HostLogTest, PrintsEveryAndroidLogLineWithItsPriorityAndTag) {
    setenv("ANDROID_LOG_TAGS", GetParam(), 1);
    StartWithPlugin();
    unsetenv("ANDROID_LOG_TAGS");
    ASSERT_TRUE(CallPlugin("", "LogLines").ok());
    const char* lines[] = {
        "bluetoothd-sim: log: V/TestPlugin: priority 2\n",
        "bluetoothd-sim: log: D/TestPlugin: priority 3\n",
        "bluetoothd-sim: log: I/TestPlugin: priority 4\n",
        "bluetoothd-sim: log: W/TestPlugin: priority 5\n",
        "bluetoothd-sim: log: E/TestPlugin: priority 6\n",
        "bluetoothd-sim: log: F/TestPlugin: priority 7\n",
        "bluetoothd-sim: log: D/-: no tag\n",
        "bluetoothd-sim: error: [testing/test_plugin:log_lines()] error line 42\n",
    };
    ASSERT_TRUE(WaitForLog(lines[7]));
    size_t previous = 0;
    for (const char* line : lines) {
        size_t at = PositionInLog(line);
        EXPECT_NE(at, std::string::npos) << line << daemon_->log();
        if (at != std::string::npos) {
            EXPECT_GE(at, previous) << line;
        }
        previous = at;
    }
}

}  // namespace
}  // namespace addons::bluetoothd
