#pragma once
// LogCapture records every line written through Android logging (__android_log_print and
// friends) while it is alive, so that tests can assert a message's priority, tag and exact text.
//
// It installs itself as liblog's logger and lowers liblog's minimum priority to verbose. A line
// written with a null tag pointer is recorded with `tagless` set: liblog replaces a null tag with
// its default tag before the logger sees it, so the capture sets that default to a marker that
// no code under test uses. Only one LogCapture may be alive at a time. Thread-safe: lines logged
// on any thread (a reader thread, say) are recorded.
#include <android/log.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace addons::testing {

struct LogRecord {
    int priority = 0;
    bool tagless = false;
    std::string tag;  // empty when tagless
    std::string text;

    bool operator==(const LogRecord& other) const {
        return priority == other.priority && tagless == other.tagless && tag == other.tag &&
               text == other.text;
    }
};

std::ostream& operator<<(std::ostream& out, const LogRecord& record);

// Builds the record a test expects; pass nullptr as tag for a line written without a tag.
LogRecord log_record(int priority, const char* tag, std::string text);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // The records whose tag matches (nullptr: tagless ones), in the order they were written.
    std::vector<LogRecord> records_tagged(const char* tag) const;
    std::size_t count(const LogRecord& expected) const;
    bool contains(const LogRecord& expected) const { return count(expected) > 0; }
    // Index of the first record equal to expected at or after `from`, if any; for order checks.
    std::optional<std::size_t> find(const LogRecord& expected, std::size_t from = 0) const;
    // Waits until a record equal to expected has been written, or the time runs out.
    bool wait_for(const LogRecord& expected, std::chrono::milliseconds limit) const;
    void clear();

    // Everything recorded, one line each, for failure messages.
    std::string dump() const;

private:
    static void on_log(const struct __android_logger_data* data, const char* message);
    void add(LogRecord record);

    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<LogRecord> records_;
    int previous_priority_ = ANDROID_LOG_DEFAULT;
};

}  // namespace addons::testing
