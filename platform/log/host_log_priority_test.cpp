#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// The priority is applied when the library loads, before main; CTest runs this program once
// without ANDROID_LOG_TAGS and once with "*:v".
TEST(HostLogPriority, FollowsAndroidLogTagsOrKeepsLiblogDefault) {
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) {
        EXPECT_FALSE(__android_log_is_loggable(ANDROID_LOG_DEBUG, "any", ANDROID_LOG_DEFAULT));
        EXPECT_TRUE(__android_log_is_loggable(ANDROID_LOG_ERROR, "any", ANDROID_LOG_DEFAULT));
    } else {
        ASSERT_STREQ(tags, "*:v");
        EXPECT_TRUE(__android_log_is_loggable(ANDROID_LOG_VERBOSE, "any", ANDROID_LOG_DEFAULT));
    }
}
