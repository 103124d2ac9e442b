#include "log_tags.h"

#include <gtest/gtest.h>

namespace addons::log {
namespace {

struct ThresholdCase {
    const char* tags;
    const char* tag;
    int threshold;
};

TEST(LogTags, GivesEachTagItsThreshold) {
    const ThresholdCase cases[] = {
        {"", "AT", ANDROID_LOG_INFO},  // nothing named: liblog's default
        {"*:v", "AT", ANDROID_LOG_VERBOSE},
        {"AT:v", "AT", ANDROID_LOG_VERBOSE},
        {"AT:v", "OEMINFO", ANDROID_LOG_INFO},
        {"AT:V", "AT", ANDROID_LOG_VERBOSE},  // either case
        {"AT", "AT", ANDROID_LOG_VERBOSE},    // a bare tag is verbose
        {"AT:d *:s", "AT", ANDROID_LOG_DEBUG},
        {"AT:d *:s", "velmora-dovr-ril", ANDROID_LOG_SILENT},
        {"AT:d,OEMINFO:w", "OEMINFO", ANDROID_LOG_WARN},
        {" \tAT:e  \n", "AT", ANDROID_LOG_ERROR},
        {"AT:v AT:e", "AT", ANDROID_LOG_ERROR},  // the last word counts
        {"AT:x *:d", "AT", ANDROID_LOG_DEBUG},   // unknown letter: the word is ignored
        {"AT:vv", "AT", ANDROID_LOG_INFO},       // so is more than one letter
        {":v", "", ANDROID_LOG_INFO},            // and an empty tag
        {"velmora-dovr-ril:d", "velmora-dovr-ril", ANDROID_LOG_DEBUG},
        {"a:b:d", "a:b", ANDROID_LOG_DEBUG},  // the letter follows the last colon
        {"AT:v", "ATX", ANDROID_LOG_INFO},    // whole tags only
    };
    for (const ThresholdCase& c : cases) {
        LogTagFilter filter = parse_log_tags(c.tags);
        EXPECT_EQ(filter.threshold(c.tag), c.threshold) << '"' << c.tags << "\" for " << c.tag;
    }
}

TEST(LogTags, LowestIsTheLowestPriorityNamedOrTheDefault) {
    EXPECT_EQ(parse_log_tags("").lowest(), ANDROID_LOG_INFO);
    EXPECT_EQ(parse_log_tags("AT:d *:s").lowest(), ANDROID_LOG_DEBUG);
    EXPECT_EQ(parse_log_tags("AT:e").lowest(), ANDROID_LOG_INFO);
    EXPECT_EQ(parse_log_tags("AT:e *:w").lowest(), ANDROID_LOG_WARN);
}

TEST(LogTags, KeepsTheFirstEntriesWhenThereAreTooMany) {
    std::string text;
    for (std::size_t i = 0; i <= LogTagFilter::kMaxEntries; ++i)
        text += "t" + std::to_string(i) + ":d ";
    text += "*:e";
    LogTagFilter filter = parse_log_tags(text);
    EXPECT_EQ(filter.count, LogTagFilter::kMaxEntries);
    EXPECT_EQ(filter.threshold("t0"), ANDROID_LOG_DEBUG);
    EXPECT_EQ(filter.threshold("t" + std::to_string(LogTagFilter::kMaxEntries)), ANDROID_LOG_ERROR);
}

}  // namespace
}  // namespace addons::log
