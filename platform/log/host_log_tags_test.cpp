// ANDROID_LOG_TAGS as a program that logs sees it: the probe runs with each setting and its
// standard error shows exactly the lines the setting selects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "wait_limit.h"

namespace {

const char* const kProbeLines[] = {"AT verbose",      "AT debug",       "OEMINFO debug",
                                   "OEMINFO warning", "untagged debug", "untagged info"};

struct TagsCase {
    const char* tags;  // nullptr: unset
    std::vector<std::string> shown;
    bool debug = false;  // the probe lowers the minimum priority to debug itself
};

TEST(HostLogTags, ShowsTheLinesTheSettingSelects) {
    const TagsCase cases[] = {
        {nullptr, {"OEMINFO warning", "untagged info"}},
        {"", {"OEMINFO warning", "untagged info"}},
        {"*:v",
         {"AT verbose", "AT debug", "OEMINFO debug", "OEMINFO warning", "untagged debug",
          "untagged info"}},
        {"*:e", {}},
        {"AT:v", {"AT verbose", "AT debug", "OEMINFO warning", "untagged info"}},
        {"AT:d", {"AT debug", "OEMINFO warning", "untagged info"}},
        {"AT:d *:s", {"AT debug"}},
        {"OEMINFO:d AT:s", {"OEMINFO debug", "OEMINFO warning", "untagged info"}},
        // An untagged line carries the program's name as its tag.
        {"log_tags_probe:d *:s", {"untagged debug", "untagged info"}},
        {"AT:x", {"OEMINFO warning", "untagged info"}},
        // A program that lowers the minimum priority itself: the tags not named follow it.
        {nullptr,
         {"AT debug", "OEMINFO debug", "OEMINFO warning", "untagged debug", "untagged info"},
         true},
        // (Its minimum of debug also stops verbose lines before any filter sees them.)
        {"AT:v",
         {"AT debug", "OEMINFO debug", "OEMINFO warning", "untagged debug", "untagged info"},
         true},
        {"AT:e OEMINFO:w", {"OEMINFO warning", "untagged debug", "untagged info"}, true},
        {"AT:v *:i", {"AT debug", "OEMINFO warning", "untagged info"}, true},
    };
    for (const TagsCase& c : cases) {
        addons::testing::ChildProcess::Options options;
        options.argv = {LOG_TAGS_PROBE};
        if (c.debug) options.argv.push_back("--debug");
        if (c.tags == nullptr)
            options.unset_env = {"ANDROID_LOG_TAGS"};
        else
            options.env = {{"ANDROID_LOG_TAGS", c.tags}};
        auto probe = addons::testing::ChildProcess::start(options);
        ASSERT_TRUE(probe);
        ASSERT_EQ(probe->wait_exit(addons::testing::kWaitLimit), 0);
        std::string setting = c.tags == nullptr ? "unset" : std::string("\"") + c.tags + '"';
        if (c.debug) setting += " with --debug";
        for (const char* line : kProbeLines) {
            bool expected = std::find(c.shown.begin(), c.shown.end(), line) != c.shown.end();
            bool shown = probe->err().find(line) != std::string::npos;
            EXPECT_EQ(shown, expected) << setting << ": \"" << line << "\"\n" << probe->err();
        }
    }
}

TEST(HostLogTags, UntaggedLinesCarryTheProgramsName) {
    addons::testing::ChildProcess::Options options;
    options.argv = {LOG_TAGS_PROBE};
    options.env = {{"ANDROID_LOG_TAGS", "AT:v"}};
    auto probe = addons::testing::ChildProcess::start(options);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->wait_exit(addons::testing::kWaitLimit), 0);
    EXPECT_NE(probe->err().find("log_tags_probe I "), std::string::npos) << probe->err();
    EXPECT_NE(probe->err().find("AT V "), std::string::npos) << probe->err();
}

}  // namespace
