/*
 * Puts a logger into liblog that copies log lines into a list tests can query. liblog's callback
 * carries no pointer of ours, so the static on_log() finds the live capture through an atomic
 * global, which also enforces that there is one at a time. Lines may come from any thread: add()
 * appends under the mutex and wakes wait_for(), and the queries take the same mutex. The
 * constructor claims the global before it installs the logger, and the destructor undoes this in
 * the opposite order.
 */
#include "log_capture.h"

#include <atomic>
#include <cassert>
#include <sstream>

namespace addons::testing {
namespace {

// liblog substitutes its default tag for a null tag pointer; this marker stands for "no tag".
constexpr const char kNoTagMarker[] = "\x01no-tag";

std::atomic<LogCapture*> active_capture{nullptr};

}  // namespace
}  // namespace addons::testing

// Defined when the test program links the allocation-failure injector (alloc_failure.h): what
// the capture allocates to record a line is then never one of the counted allocations, so that
// the code under test sees every failure and the capture none.
extern "C" void addons_alloc_failure_uncounted_enter() __attribute__((weak));
extern "C" void addons_alloc_failure_uncounted_leave() __attribute__((weak));

namespace addons::testing {
namespace {

// Brackets a scope with the injector's two hooks. The hooks are weak symbols, so their addresses
// are null, and the calls skipped, when no injector is linked. Copying is deleted because a copy
// would call leave a second time for a single enter.
class NotCounted {
public:
    NotCounted() {
        if (addons_alloc_failure_uncounted_enter != nullptr) addons_alloc_failure_uncounted_enter();
    }
    ~NotCounted() {
        if (addons_alloc_failure_uncounted_leave != nullptr) addons_alloc_failure_uncounted_leave();
    }
    NotCounted(const NotCounted&) = delete;
    NotCounted& operator=(const NotCounted&) = delete;
};

const char* priority_letter(int priority) {
    switch (priority) {
    case ANDROID_LOG_VERBOSE: return "V";
    case ANDROID_LOG_DEBUG: return "D";
    case ANDROID_LOG_INFO: return "I";
    case ANDROID_LOG_WARN: return "W";
    case ANDROID_LOG_ERROR: return "E";
    case ANDROID_LOG_FATAL: return "F";
    default: return "?";
    }
}

}  // namespace

// Prints a record on one line, such as E/"Tag": "a\nb", with line breaks escaped so that the lines
// of dump() stay one per record. A missing tag shows as (no tag) without quotes, distinct from an
// empty tag.
std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    out << priority_letter(record.priority) << '/'
        << (record.tagless ? std::string("(no tag)") : '"' + record.tag + '"') << ": \"";
    for (char c : record.text) {
        if (c == '\n')
            out << "\\n";
        else if (c == '\r')
            out << "\\r";
        else
            out << c;
    }
    return out << '"';
}

// Fills the fields just as on_log() does, or the comparison would fail: a null tag gives tagless
// with an empty tag, while "" is a real, empty tag.
LogRecord log_record(int priority, const char* tag, std::string text) {
    LogRecord record;
    record.priority = priority;
    record.tagless = tag == nullptr;
    record.tag = tag == nullptr ? "" : tag;
    record.text = std::move(text);
    return record;
}

LogCapture::LogCapture() {
    LogCapture* expected = nullptr;
    // Succeeds only while no capture is registered; the global keeps the first one otherwise.
    bool installed = active_capture.compare_exchange_strong(expected, this);
    assert(installed && "only one LogCapture at a time");
    (void)installed;
    __android_log_set_default_tag(kNoTagMarker);
    // The setter returns the former minimum, which the destructor puts back.
    previous_priority_ = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&LogCapture::on_log);
}

LogCapture::~LogCapture() {
    // The logger goes first, so that new lines no longer reach on_log() when the global is
    // cleared. liblog is left with its stderr logger, whichever one was set before the capture.
    __android_log_set_logger(__android_log_stderr_logger);
    __android_log_set_minimum_priority(previous_priority_);
    active_capture.store(nullptr);
}

void LogCapture::on_log(const struct __android_logger_data* data, const char* message) {
    // Declared before `record` so that it is destroyed after it: both the allocations and the
    // release of the record's strings stay inside the uncounted scope.
    NotCounted not_counted;
    LogRecord record;
    record.priority = data->priority;
    const char* tag = data->tag;
    // Compares the tag's characters, not its address. The marker stands for a null tag and is not
    // stored, so `tag` stays empty.
    record.tagless = tag == nullptr || std::string(tag) == kNoTagMarker;
    if (!record.tagless) record.tag = tag;
    record.text = message == nullptr ? "" : message;
    // A line that arrives when no capture is registered is dropped.
    if (LogCapture* capture = active_capture.load()) capture->add(std::move(record));
}

void LogCapture::add(LogRecord record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
    }
    // Notifying after the lock is released lets a woken wait_for() take the mutex without waiting
    // for this thread.
    added_.notify_all();
}

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, which the caller can walk while other threads go on logging.
    return records_;
}

std::vector<LogRecord> LogCapture::records_tagged(const char* tag) const {
    std::vector<LogRecord> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogRecord& r : records_) {
        // Null selects the tagless records, while "" selects those written with an empty tag.
        if (tag == nullptr ? r.tagless : (!r.tagless && r.tag == tag)) out.push_back(r);
    }
    return out;
}

std::size_t LogCapture::count(const LogRecord& expected) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const LogRecord& r : records_) n += r == expected ? 1 : 0;
    return n;
}

// To check an order, search for the second record from the index of the first plus one. A `from`
// past the end finds nothing.
std::optional<std::size_t> LogCapture::find(const LogRecord& expected, std::size_t from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = from; i < records_.size(); ++i) {
        if (records_[i] == expected) return i;
    }
    return std::nullopt;
}

bool LogCapture::wait_for(const LogRecord& expected, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before any waiting and again at the time limit, so a record written
    // before the call counts too. To wait for a fresh one, call clear() first. Each wake-up
    // searches the whole list, under the mutex.
    return added_.wait_for(lock, limit, [&] {
        for (const LogRecord& r : records_) {
            if (r == expected) return true;
        }
        return false;
    });
}

// Recording goes on afterwards, but indexes returned by find() no longer apply.
void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

std::string LogCapture::dump() const {
    std::ostringstream out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogRecord& r : records_) out << "  " << r << '\n';
    return out.str();
}

}  // namespace addons::testing
