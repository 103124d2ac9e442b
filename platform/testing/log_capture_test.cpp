/*
 * Checks a log capture against the platform logger: each test makes the capture first, writes
 * lines with __android_log_print and then asks the capture what it holds. A record is a priority,
 * a tag and the formatted text, and find, count, contains and wait_for take such a whole record as
 * their pattern.
 */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <thread>

using addons::testing::log_record;
using addons::testing::LogCapture;

TEST(LogCapture, RecordsPriorityTagAndExactTextIncludingLineEnds) {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_DEBUG, "AT", "AT> %s\n", "ATE0Q0V1");
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "no tag %d", 7);
    auto records = capture.records();
    // Fatal, because the lines below index the first two records.
    ASSERT_EQ(records.size(), 2u) << capture.dump();
    EXPECT_EQ(records[0], log_record(ANDROID_LOG_DEBUG, "AT", "AT> ATE0Q0V1\n"));
    EXPECT_EQ(records[1], log_record(ANDROID_LOG_ERROR, nullptr, "no tag 7"));
}

TEST(LogCapture, TellsANullTagFromAnEmptyOne) {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_INFO, "", "empty");
    __android_log_print(ANDROID_LOG_INFO, nullptr, "null");
    EXPECT_TRUE(capture.contains(log_record(ANDROID_LOG_INFO, "", "empty"))) << capture.dump();
    EXPECT_TRUE(capture.contains(log_record(ANDROID_LOG_INFO, nullptr, "null"))) << capture.dump();
    EXPECT_FALSE(capture.contains(log_record(ANDROID_LOG_INFO, nullptr, "empty")));
    // Only the line written with a null tag is selected; the two lines written above would
    // otherwise make this 2.
    EXPECT_EQ(capture.records_tagged(nullptr).size(), 1u);
}

TEST(LogCapture, KeepsVerboseAndDebugLinesThatTheHostDefaultDrops) {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_VERBOSE, "t", "v");
    __android_log_print(ANDROID_LOG_DEBUG, "t", "d");
    EXPECT_EQ(capture.records().size(), 2u);
}

TEST(LogCapture, WaitsForALineWrittenOnAnotherThread) {
    LogCapture capture;
    std::thread writer([] { __android_log_print(ANDROID_LOG_DEBUG, "t", "from %s", "reader"); });
    // Waiting comes before the join, so the line may not have been written yet when the wait
    // begins.
    EXPECT_TRUE(capture.wait_for(log_record(ANDROID_LOG_DEBUG, "t", "from reader"),
                                 std::chrono::seconds(5)));
    writer.join();
    // Nothing writes this line, so the wait has to give up after its 20 ms and return false.
    EXPECT_FALSE(capture.wait_for(log_record(ANDROID_LOG_DEBUG, "t", "never"),
                                  std::chrono::milliseconds(20)));
}

TEST(LogCapture, FindsLinesInOrder) {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_DEBUG, "t", "a");
    __android_log_print(ANDROID_LOG_DEBUG, "t", "b");
    __android_log_print(ANDROID_LOG_DEBUG, "t", "a");
    auto first = capture.find(log_record(ANDROID_LOG_DEBUG, "t", "a"));
    ASSERT_TRUE(first.has_value());
    // The second argument is the index to start from. The records are a, b, a: the first find
    // gives 0, the search from 1 passes over b, and the result 2 counts from the start of the
    // records, not from the starting index.
    auto next = capture.find(log_record(ANDROID_LOG_DEBUG, "t", "a"), *first + 1);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, 2u);
    EXPECT_EQ(capture.count(log_record(ANDROID_LOG_DEBUG, "t", "a")), 2u);
}
