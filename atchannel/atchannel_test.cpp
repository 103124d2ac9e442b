// The AT channel against the scripted modem, over a raw pty (or a socket pair where a true end
// of file is wanted). Built once per build; the build differences are asserted per build.
#include "atchannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "at_reply_ptr.h"
#include "log_capture.h"
#include "scripted_modem.h"
#include "wait_limit.h"

namespace {

using addons::sim::Answer;
using addons::sim::ScriptedModem;
using addons::testing::log_record;
using addons::testing::LogCapture;
using namespace std::chrono_literals;

#ifdef ATCHANNEL_WITH_DIAL
// The constants in the two branches let the same tests assert both builds. In this one a reply
// line is logged by its length alone: "+CSQ: 12,99" has 11 characters.
constexpr const char* kTag = "AT";
constexpr const char* kReadLogOfReplyLine = "AT< [redacted, 11 characters]\n";
// The tag of the other build, which must not appear on any captured record.
constexpr const char* kOtherTag = nullptr;
#else
constexpr const char* kTag = nullptr;
constexpr const char* kReadLogOfReplyLine = "AT< +CSQ: 12,99\n";
constexpr const char* kOtherTag = "AT";
#endif

constexpr auto kLimit = addons::testing::kWaitLimit;  // for anything that should happen at once

using atchannel::ReplyPtr;

// A command sent on a thread of its own, for tests that act on the channel while it waits.
class BackgroundCommand {
public:
    // The command starts as soon as the object is built. Its thread writes result_ and reply_
    // without a lock, so the test may read them only after join(), which orders those writes
    // before the reads.
    explicit BackgroundCommand(std::function<int(AtReply**)> send)
        : thread_([this, send = std::move(send)] {
              AtReply* raw = nullptr;
              result_ = send(&raw);
              reply_.reset(raw);
          }) {}
    // A test that failed before joining closes the channel, which wakes the command.
    ~BackgroundCommand() {
        // After join() there is nothing left to do. A std::thread destroyed while still joinable
        // would terminate the whole test program.
        if (!thread_.joinable()) return;
        at_close();
        thread_.join();
    }
    // The thread's lambda holds this object's address, so the object must not be copied.
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    // Waits for the command to return; its result code.
    int join() {
        // May be called once per object, since joining a thread a second time throws.
        thread_.join();
        return result_;
    }
    const ReplyPtr& reply() const { return reply_; }

private:
    int result_ = 1;
    ReplyPtr reply_;
    std::thread thread_;  // last: starts once the members it writes exist
};

// Copies the texts, so the result stays valid after the reply is freed. The reply itself must not
// be null.
std::vector<std::string> lines_of(const AtReply* reply) {
    std::vector<std::string> lines;
    for (const AtReplyLine* line = reply->lines; line != nullptr; line = line->next) {
        lines.emplace_back(line->text);
    }
    return lines;
}

using Lines = std::vector<std::string>;

// What the unsolicited handler received, shared with the reader thread.
struct Unsolicited {
    std::string line;
    // Empty when the handler was called with a null pdu, which keeps an ordinary line distinct
    // from an indication with an empty PDU.
    std::optional<std::string> pdu;
    bool operator==(const Unsolicited& other) const {
        return line == other.line && pdu == other.pdu;
    }
};

// GoogleTest finds this by argument type and uses it to print entries when a comparison fails.
void PrintTo(const Unsolicited& u, std::ostream* out) {
    *out << '"' << u.line << '"';
    if (u.pdu) *out << " + \"" << *u.pdu << '"';
}

// The reader thread adds entries while the test thread waits and compares, so each method takes
// the lock, and entries() returns a copy that later lines cannot change.
class UnsolicitedLog {
public:
    void add(Unsolicited entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
        added_.notify_all();
    }
    std::vector<Unsolicited> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Waits until at least this many entries have been added since the last clear(), counting
    // those already there, and returns false at the time limit. More may have arrived by then, so
    // tests compare the full list afterwards.
    bool wait_for_count(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return added_.wait_for(lock, kLimit, [&] { return entries_.size() >= count; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<Unsolicited> entries_;
};

// The handler is a plain function without a context argument, so the log it writes to has to be
// reachable globally. SetUp empties it because it outlives each test.
UnsolicitedLog& unsolicited() {
    static UnsolicitedLog log;
    return log;
}

// When set, the handler tries to send a command and to run the handshake itself, and keeps the
// results.
std::atomic<bool> command_from_handler{false};
std::atomic<int> handler_command_result{0};
std::atomic<int> handler_handshake_result{0};

// When set, the handler lingers this long after recording a line.
std::atomic<int> handler_linger_ms{0};

// The order matters in both directions. The command results are stored before the entry is added,
// so a test woken by the entry can read them. The pause comes after the entry, so a test can act
// while the handler is known to be still running.
void record_unsolicited(const char* line, const char* pdu) {
    if (command_from_handler.load()) {
        handler_command_result.store(at_send_command("AT", nullptr));
        handler_handshake_result.store(at_handshake());
    }
    unsolicited().add({line, pdu == nullptr ? std::nullopt : std::optional<std::string>(pdu)});
    if (int linger = handler_linger_ms.load()) std::this_thread::sleep_for(linger * 1ms);
}

// Counts calls of the reader-closed callback.
struct ClosedCalls {
    std::mutex mutex;
    std::condition_variable called;
    int count = 0;
    std::thread::id last_caller;  // the thread that made the latest call
};
ClosedCalls& closed_calls() {
    static ClosedCalls calls;
    return calls;
}
void on_reader_closed() {
    std::lock_guard<std::mutex> lock(closed_calls().mutex);
    ++closed_calls().count;
    closed_calls().last_caller = std::this_thread::get_id();
    closed_calls().called.notify_all();
}
bool wait_for_reader_closed(int count) {
    std::unique_lock<std::mutex> lock(closed_calls().mutex);
    return closed_calls().called.wait_for(lock, kLimit,
                                          [&] { return closed_calls().count >= count; });
}
int reader_closed_count() {
    std::lock_guard<std::mutex> lock(closed_calls().mutex);
    return closed_calls().count;
}

std::atomic<int> timeouts{0};
// Counts the calls of the channel's time-out callback, so that the handshake test can show there
// were none.
void on_timeout() {
    ++timeouts;
}

// One modem on one device and the channel opened on it.
struct Device {
    std::unique_ptr<ScriptedModem> modem;
    bool is_pty = false;
    int channel_fd = -1;
};

class AtChannel : public testing::Test {
protected:
    void SetUp() override {
        // The handler's log, switches and counters are global and carry over from the test before,
        // so they are reset before a new reader can touch them.
        unsolicited().clear();
        command_from_handler.store(false);
        handler_linger_ms.store(0);
        {
            std::lock_guard<std::mutex> lock(closed_calls().mutex);
            closed_calls().count = 0;
        }
        timeouts.store(0);
        // The callbacks are installed before the channel opens, so that a reader that ends right
        // away is still counted.
        at_set_on_reader_closed(on_reader_closed);
        at_set_on_timeout(on_timeout);
        device_ = open_pty_channel();
    }

    void TearDown() override {
        // Harmless for tests that have closed the channel themselves. It has to come before
        // release(), which waits for the reader to let go of the device.
        at_close();
        // The device is released only when the reader has ended; waiting for that keeps one
        // test's reader from logging into the next test's capture.
        for (Device& device : retired_) release(device);
        release(device_);
        at_set_on_reader_closed(nullptr);
        at_set_on_timeout(nullptr);
    }

    // A Device without a modem, such as the blank one close_channel() leaves, is skipped. For a
    // pty it polls every millisecond until the slave side is closed, and a reader that still holds
    // it at the limit fails the test. A socket pair is not waited for.
    static void release(Device& device) {
        if (device.modem == nullptr) return;
        if (device.is_pty) {
            auto deadline = std::chrono::steady_clock::now() + kLimit;
            while (device.modem->device_open() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_FALSE(device.modem->device_open()) << "the reader still holds the device";
        }
        device.modem.reset();
    }

    // A modem on a raw pty that answers the handshake, with the channel opened on the slave.
    static Device open_pty_channel(AtUnsolicitedHandler handler = record_unsolicited) {
        // Only the slave goes to the channel; the modem takes the master. The handler can be
        // replaced by the caller, and the default records into unsolicited().
        addons::sim::PtyPair pty = addons::sim::open_raw_pty();
        Device device;
        device.modem = std::make_unique<ScriptedModem>(std::move(pty.master));
        device.modem->on("ATE0Q0V1", Answer::Ok());
        device.is_pty = true;
        device.channel_fd = pty.slave.release();
        EXPECT_EQ(at_open(device.channel_fd, handler), 0);
        return device;
    }

    // The same on a socket pair, whose hang-up is a true end of file.
    static Device open_socket_channel() {
        // Unlike the pty version, this registers no answer to the handshake, and is_pty stays
        // false so that release() does not wait on it.
        addons::sim::SocketPair pair = addons::sim::open_socket_pair();
        Device device;
        device.modem = std::make_unique<ScriptedModem>(std::move(pair.modem_end));
        device.channel_fd = pair.channel_end.release();
        EXPECT_EQ(at_open(device.channel_fd, record_unsolicited), 0);
        return device;
    }

    // Closes the channel and keeps the device until the test ends.
    void close_channel() {
        at_close();
        retired_.push_back(std::move(device_));
        device_ = Device{};
    }

    // Dereferences without a check, so device_ must hold a modem.
    ScriptedModem& modem() { return *device_.modem; }

    LogCapture log_;
    Device device_;
    std::vector<Device> retired_;
};

// ----- final lines -----

TEST_F(AtChannel, EndsACommandAsSuccessOnEveryLineThatBeginsWithOkOrConnect) {
    for (const char* final : {"OK", "CONNECT", "CONNECT 115200", "OK then some"}) {
        SCOPED_TRACE(final);
        modem().on("ATD1", Answer::Final(final));
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command("ATD1", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        ASSERT_NE(reply, nullptr);
        EXPECT_GT(reply->ok, 0);
        EXPECT_STREQ(reply->finalLine, final);
        EXPECT_EQ(reply->lines, nullptr);
        EXPECT_EQ(at_get_cme_error(reply.get()), 0);
    }
}

TEST_F(AtChannel, EndsACommandAsFailureOnTheErrorFinals) {
    for (const char* final : {"ERROR", "+CMS ERROR: 500", "+CME ERROR: 10"}) {
        SCOPED_TRACE(final);
        modem().on("AT+CPIN?", Answer::Final(final));
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command("AT+CPIN?", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->ok, 0);
        EXPECT_STREQ(reply->finalLine, final);
    }
}

TEST_F(AtChannel, ReadsTheNumberOfACmeErrorAndMinusOneForOtherFailures) {
    struct Case {
        const char* final;
        int cme_error;
    };
    for (Case c : {Case{"+CME ERROR: 10", 10}, Case{"+CME ERROR: 3,extra", 3},
                   Case{"+CME ERROR: SIM busy", -1}, Case{"ERROR", -1}, Case{"+CMS ERROR: 500", -1},
                   Case{"OK", 0}}) {
        SCOPED_TRACE(c.final);
        modem().on("AT+CLCK", Answer::Final(c.final));
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command("AT+CLCK", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        EXPECT_EQ(at_get_cme_error(reply.get()), c.cme_error);
    }
}

TEST_F(AtChannel, LogsEachCommandAndLineWithThisBuildsTag) {
    modem().on("AT+CSQ", Answer::Ok({"+CSQ: 12,99"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_singleline("AT+CSQ", "+CSQ:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    auto sent = log_.find(log_record(ANDROID_LOG_DEBUG, kTag, "AT> AT+CSQ\n"));
    ASSERT_TRUE(sent) << log_.dump();
    auto line = log_.find(log_record(ANDROID_LOG_DEBUG, kTag, kReadLogOfReplyLine), *sent);
    ASSERT_TRUE(line) << log_.dump();
    EXPECT_TRUE(log_.find(log_record(ANDROID_LOG_DEBUG, kTag, "AT< OK\n"), *line)) << log_.dump();
    EXPECT_TRUE(log_.records_tagged(kOtherTag).empty()) << log_.dump();
}

// libdovrril's channel carries the card's identity and authentication results: its log shows
// result codes, but no other line's text.
TEST_F(AtChannel, LogsResultCodesWholeAndReplyTextOnlyInTheUntaggedBuild) {
    modem().on("AT+CIMI", Answer::Ok({"001010123456789"}));
    modem().on("AT+CLCK", Answer::Final("+CME ERROR: 10"));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_singleline("AT+CIMI", "", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    ASSERT_EQ(at_send_command("AT+CLCK", nullptr), AT_RESULT_OK);
    EXPECT_TRUE(log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "AT< +CME ERROR: 10\n")))
        << log_.dump();
    bool identity_logged = false;
    for (const auto& record : log_.records()) {
        if (record.text.find("001010123456789") != std::string::npos) identity_logged = true;
    }
#ifdef ATCHANNEL_WITH_DIAL
    EXPECT_FALSE(identity_logged) << log_.dump();
    EXPECT_TRUE(
        log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "AT< [redacted, 15 characters]\n")))
        << log_.dump();
#else
    EXPECT_TRUE(identity_logged) << log_.dump();
#endif
}

TEST_F(AtChannel, WritesTheCommandWithACarriageReturnOnly) {
    modem().on("AT+CGMI", Answer::Ok());
    ASSERT_EQ(at_send_command("AT+CGMI", nullptr), AT_RESULT_OK);
    EXPECT_EQ(modem().received(), "AT+CGMI\r");
}

#ifdef ATCHANNEL_WITH_DIAL
TEST_F(AtChannel, EndsOnlyADialCommandOnTheCallFailures) {
    for (const char* final : {"NO CARRIER", "NO ANSWER", "NO DIALTONE"}) {
        SCOPED_TRACE(final);
        modem().on("ATD123;", Answer::Final(final));
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_dial_command("ATD123;", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        EXPECT_EQ(reply->ok, 0);
        EXPECT_STREQ(reply->finalLine, final);
    }
    // For any other kind the line is not final; nothing takes it, so it is unsolicited.
    modem().on("ATH", Answer::Ok({"NO CARRIER"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command("ATH", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_GT(reply->ok, 0);
    EXPECT_STREQ(reply->finalLine, "OK");
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"NO CARRIER", std::nullopt}}));
}

TEST_F(AtChannel, TakesACallFailureIntoAMultiLineReplyThatMatchesIt) {
    modem().on("AT+X", Answer::Ok({"NO ANSWER"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+X", "NO", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_GT(reply->ok, 0);
    EXPECT_EQ(lines_of(reply.get()), Lines{"NO ANSWER"});
}
#else
TEST_F(AtChannel, EndsEveryCommandOnTheCallFailures) {
    for (const char* final : {"NO CARRIER", "NO ANSWER", "NO DIALTONE"}) {
        SCOPED_TRACE(final);
        modem().on("ATH", Answer::Final(final));
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command_multiline("ATH", "", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        EXPECT_EQ(reply->ok, 0);
        EXPECT_STREQ(reply->finalLine, final);
        EXPECT_EQ(reply->lines, nullptr);
    }
}
#endif

// ----- intermediate lines -----

TEST_F(AtChannel, SingleLineKeepsTheFirstMatchingLineAndHandsOnTheRest) {
    modem().on("AT+CSQ", Answer::Ok({"+CREG: 1", "+CSQ: 1,2", "+CSQ: 3,4"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_singleline("AT+CSQ", "+CSQ:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), Lines{"+CSQ: 1,2"});
    ASSERT_TRUE(unsolicited().wait_for_count(2));
    EXPECT_EQ(unsolicited().entries(),
              (std::vector<Unsolicited>{{"+CREG: 1", std::nullopt}, {"+CSQ: 3,4", std::nullopt}}));
}

TEST_F(AtChannel, MultiLineKeepsEveryMatchingLineInArrivalOrder) {
    modem().on("AT+COPS=?", Answer::Ok({"+COPS: 1", "+CREG: 1", "+COPS: 2", "+COPS: 3"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+COPS=?", "+COPS:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), (Lines{"+COPS: 1", "+COPS: 2", "+COPS: 3"}));
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"+CREG: 1", std::nullopt}}));
}

TEST_F(AtChannel, AnEmptyPrefixMatchesEveryLineThatIsNotFinal) {
    modem().on("AT+CLAC", Answer::Ok({"AT+A", "whatever", "+B: 1"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+CLAC", "", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), (Lines{"AT+A", "whatever", "+B: 1"}));
}

TEST_F(AtChannel, NumericKeepsTheFirstLineThatBeginsWithADigit) {
    modem().on("AT+CGSN", Answer::Ok({"+CGSN: x", "356938035643809", "42"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_numeric("AT+CGSN", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), Lines{"356938035643809"});
    ASSERT_TRUE(unsolicited().wait_for_count(2));
    EXPECT_EQ(unsolicited().entries(),
              (std::vector<Unsolicited>{{"+CGSN: x", std::nullopt}, {"42", std::nullopt}}));
}

TEST_F(AtChannel, NoResultTakesNoLine) {
    modem().on("ATI", Answer::Ok({"Maker", "Model"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command("ATI", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(reply->lines, nullptr);
    ASSERT_TRUE(unsolicited().wait_for_count(2));
}

TEST_F(AtChannel, ASuccessWithoutTheExpectedLineIsMinusSixExceptForMultiLine) {
    modem().on_prefix("AT+Q", Answer::Ok());
    struct Case {
        const char* name;
        int (*send)(AtReply**);
        int expected;
    };
    const Case cases[] = {
        {"singleline", [](AtReply** r) { return at_send_command_singleline("AT+Q1", "+Q:", r); },
         AT_RESULT_MISSING_LINE},
        {"numeric", [](AtReply** r) { return at_send_command_numeric("AT+Q2", r); },
         AT_RESULT_MISSING_LINE},
        {"sms", [](AtReply** r) { return at_send_command_sms("AT+Q3", "00", "+Q:", r); },
         AT_RESULT_MISSING_LINE},
        {"multiline", [](AtReply** r) { return at_send_command_multiline("AT+Q4", "+Q:", r); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AtReply* raw = nullptr;
        EXPECT_EQ(c.send(&raw), c.expected);
        ReplyPtr reply(raw);
        if (c.expected == AT_RESULT_MISSING_LINE) {
            EXPECT_EQ(reply, nullptr);
        } else {
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(reply->lines, nullptr);
        }
    }
}

TEST_F(AtChannel, AFailureWithoutTheExpectedLineIsNotMinusSix) {
    modem().on("AT+CSQ", Answer::Final("ERROR"));
    AtReply* raw = nullptr;
    EXPECT_EQ(at_send_command_singleline("AT+CSQ", "+CSQ:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ok, 0);
}

TEST_F(AtChannel, WithoutAnOutReplyOnlyTheResultComesBack) {
    modem().on("AT+CSQ", Answer::Ok());
    EXPECT_EQ(at_send_command_singleline("AT+CSQ", "+CSQ:", nullptr), AT_RESULT_OK);
    modem().on("AT+CPIN?", Answer::Final("+CME ERROR: 10"));
    EXPECT_EQ(at_send_command("AT+CPIN?", nullptr), AT_RESULT_OK);
}

TEST_F(AtChannel, LinesAfterTheFinalLineBelongToNoCommand) {
    // The modem sends more right after the final line, often in the same read.
    modem().on("AT+COPS?", [] {
        Answer answer = Answer::Ok({"+COPS: 0"});
        answer.then.push_back(addons::sim::Scheduled::Line("+COPS: 9"));
        return answer;
    }());
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+COPS?", "+COPS:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), Lines{"+COPS: 0"});
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"+COPS: 9", std::nullopt}}));
}

// ----- unsolicited lines and message indications -----

TEST_F(AtChannel, HandsLinesWithoutACommandToTheHandler) {
    modem().send_line("RING");
    modem().send_line("+CREG: 1,\"00C3\"");
    ASSERT_TRUE(unsolicited().wait_for_count(2));
    EXPECT_EQ(
        unsolicited().entries(),
        (std::vector<Unsolicited>{{"RING", std::nullopt}, {"+CREG: 1,\"00C3\"", std::nullopt}}));
}

// Each pair counts as one entry, so three indications of two lines each are waited for as 3. All
// three kinds, "+CMT:", "+CDS:" and "+CBM:", take the following line as their PDU.
TEST_F(AtChannel, HandsAnIndicationAndItsPduToTheHandlerInOneCall) {
    modem().send_indication("+CMT: ,23", "07911326040000F0");
    modem().send_indication("+CDS: 6", "0006");
    modem().send_indication("+CBM: 88", "001100");
    ASSERT_TRUE(unsolicited().wait_for_count(3));
    EXPECT_EQ(unsolicited().entries(),
              (std::vector<Unsolicited>{
                  {"+CMT: ,23", "07911326040000F0"}, {"+CDS: 6", "0006"}, {"+CBM: 88", "001100"}}));
}

TEST_F(AtChannel, KeepsAnIndicationPairOutOfAPendingCommandsReply) {
    Answer answer = Answer::Ok({"+CPMS: 1"});
    answer.raw_before = "\r\n+CMT: ,23\r\n0011AABB\r\n";
    modem().on("AT+CPMS?", answer);
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+CPMS?", "", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), Lines{"+CPMS: 1"});
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"+CMT: ,23", "0011AABB"}}));
}

TEST_F(AtChannel, ACommandOrHandshakeFromTheHandlerReturnsMinusFiveWithoutWriting) {
    command_from_handler.store(true);
    // An ordinary line (handler called with the lock held) and an indication pair (without it).
    for (bool indication : {false, true}) {
        SCOPED_TRACE(indication ? "indication pair" : "ordinary line");
        unsolicited().clear();
        handler_command_result.store(0);
        handler_handshake_result.store(0);
        if (indication) {
            modem().send_indication("+CMT: ,1", "00");
        } else {
            modem().send_line("RING");
        }
        ASSERT_TRUE(unsolicited().wait_for_count(1));
        EXPECT_EQ(handler_command_result.load(), AT_RESULT_ON_READER_THREAD);
        EXPECT_EQ(handler_handshake_result.load(), AT_RESULT_ON_READER_THREAD);
    }
    EXPECT_TRUE(modem().commands().empty());
    EXPECT_FALSE(log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "AT> AT\n")));
    EXPECT_FALSE(log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "AT> ATE0Q0V1\n")));
}

// ----- SMS -----

TEST_F(AtChannel, WritesThePduAfterThePromptWithOrWithoutLineEnd) {
    for (bool line_end : {false, true}) {
        SCOPED_TRACE(line_end ? "prompt with line end" : "prompt without line end");
        Answer answer = Answer::Ok({"+CMGS: 5"});
        answer.sms_prompt = true;
        answer.prompt_line_end = line_end;
        modem().on("AT+CMGS=23", answer);
        const std::size_t pdus_before = modem().pdus().size();
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command_sms("AT+CMGS=23", "0011AA", "+CMGS:", &raw), AT_RESULT_OK);
        ReplyPtr reply(raw);
        EXPECT_GT(reply->ok, 0);
        EXPECT_EQ(lines_of(reply.get()), Lines{"+CMGS: 5"});
        ASSERT_EQ(modem().pdus().size(), pdus_before + 1);
        EXPECT_EQ(modem().pdus().back(), "0011AA");
    }
    EXPECT_EQ(log_.count(log_record(ANDROID_LOG_DEBUG, kTag, "AT> 0011AA^Z\n")), 2u) << log_.dump();
    EXPECT_NE(modem().received().find("0011AA\x1a"), std::string::npos);
    EXPECT_TRUE(unsolicited().entries().empty());  // the prompt itself is not kept
}

TEST_F(AtChannel, ALineThatOnlyBeginsLikeThePromptDoesNotSendThePdu) {
    Answer answer = Answer::Ok({"+CMGS: 5"});
    answer.raw_before = "\r\n> x\r\n";
    modem().on("AT+CMGS=23", answer);
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_sms("AT+CMGS=23", "0011AA", "+CMGS:", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_TRUE(modem().pdus().empty());
    EXPECT_EQ(modem().received().find('\x1a'), std::string::npos);
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"> x", std::nullopt}}));
}

// ----- an over-long line -----

TEST_F(AtChannel, DiscardsTheFirst8192BytesOfAnOverlongLineAndGoesOn) {
    const std::string tail(1808, 'y');
    Answer answer = Answer::Ok();
    // Nothing is buffered before it, so the line's first 8192 bytes fill the buffer exactly.
    answer.raw_before = std::string(8192, 'x') + tail + "\r\n";
    modem().on("AT+LONG", answer);
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_multiline("AT+LONG", "", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_GT(reply->ok, 0);
    EXPECT_EQ(lines_of(reply.get()), Lines{tail});
    EXPECT_EQ(
        log_.count(log_record(ANDROID_LOG_ERROR, kTag, "ERROR: Input line exceeded buffer\n")), 1u)
        << log_.dump();
}

// ----- threads -----

TEST_F(AtChannel, ASecondCommandWhileTheFirstWaitsReturnsMinusTwoAtOnce) {
    modem().on("AT+SLOW", Answer::Silence());
    BackgroundCommand first(
        [](AtReply** out) { return at_send_command_singleline("AT+SLOW", "+SLOW:", out); });
    ASSERT_TRUE(modem().wait_for_command("AT+SLOW", kLimit));

    AtReply* untouched = reinterpret_cast<AtReply*>(0x1);
    EXPECT_EQ(at_send_command("AT+OTHER", &untouched), AT_RESULT_BUSY);
    EXPECT_EQ(untouched, reinterpret_cast<AtReply*>(0x1));

    // The first command is undisturbed and gets its own reply.
    modem().send_line("+SLOW: 7");
    modem().send_line("OK");
    EXPECT_EQ(first.join(), AT_RESULT_OK);
    ASSERT_NE(first.reply(), nullptr);
    EXPECT_EQ(lines_of(first.reply().get()), Lines{"+SLOW: 7"});
    EXPECT_EQ(modem().commands(), Lines{"AT+SLOW"});
}

TEST_F(AtChannel, CommandsFromManyThreadsEachGetTheirOwnReplyOrMinusTwo) {
    modem().on_prefix("AT+N", Answer::Ok({"+N: x"}));
    std::vector<std::thread> threads;
    std::atomic<int> completed{0};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                AtReply* raw = nullptr;
                std::string command = "AT+N" + std::to_string(t) + "_" + std::to_string(i);
                int result = at_send_command_singleline(command.c_str(), "+N:", &raw);
                ReplyPtr reply(raw);
                if (result == AT_RESULT_OK && reply && lines_of(reply.get()) == Lines{"+N: x"}) {
                    ++completed;
                } else if (result == AT_RESULT_BUSY && reply == nullptr) {
                    ++refused;
                } else {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(completed.load() + refused.load(), 100);
    EXPECT_EQ(static_cast<int>(modem().commands().size()), completed.load());
}

// ----- handshake -----

TEST_F(AtChannel, HandshakeStopsAtTheFirstFinalLineEvenAFailure) {
    modem().on("ATE0Q0V1", Answer::Final("ERROR"));
    EXPECT_EQ(at_handshake(), AT_RESULT_OK);
    EXPECT_EQ(modem().commands(), Lines{"ATE0Q0V1"});
}

TEST_F(AtChannel, HandshakeRetriesUnansweredTries) {
    modem().on("ATE0Q0V1", Answer::Silence(), 2);
    EXPECT_EQ(at_handshake(), AT_RESULT_OK);
    EXPECT_EQ(modem().commands(), (Lines{"ATE0Q0V1", "ATE0Q0V1", "ATE0Q0V1"}));
}

TEST_F(AtChannel, HandshakeGivesUpWithMinusFourAfterEightTriesOf250Ms) {
    modem().on("ATE0Q0V1", Answer::Silence());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(at_handshake(), AT_RESULT_TIMEOUT);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(modem().commands(), Lines(8, "ATE0Q0V1"));
    EXPECT_GE(elapsed, 8 * 250ms - 50ms);
    EXPECT_LT(elapsed, 10s);
    EXPECT_EQ(timeouts.load(), 0);  // the handshake does not call the time-out callback
    // A late answer belongs to no command.
    modem().send_line("OK");
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"OK", std::nullopt}}));
}

// ----- closing -----

TEST_F(AtChannel, ACommandOnAClosedChannelReturnsMinusThreeWithoutWriting) {
    close_channel();
    log_.clear();
    AtReply* untouched = reinterpret_cast<AtReply*>(0x1);
    EXPECT_EQ(at_send_command("AT", &untouched), AT_RESULT_CLOSED);
    EXPECT_EQ(untouched, reinterpret_cast<AtReply*>(0x1));
    EXPECT_EQ(at_handshake(), AT_RESULT_CLOSED);
    EXPECT_EQ(at_getfd(), -1);
    EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

// How many of this process's descriptors refer to `path`.
int descriptors_on(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may vanish between listing and reading it. The error overload then gives an
        // empty path, which does not match, where the other overload would throw.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// Opens the device by hand instead of through open_pty_channel(), because counting the descriptors
// needs the slave's path.
TEST_F(AtChannel, AtCloseReturnsWithTheDeviceReleasedByTheReaderToo) {
    close_channel();
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    device_.modem = std::make_unique<ScriptedModem>(std::move(pty.master));
    device_.is_pty = true;
    ASSERT_EQ(at_open(pty.slave.release(), record_unsolicited), 0);
    EXPECT_EQ(descriptors_on(pty.slave_path), 2);  // the channel's and its reader's
    // The reader is busy in the handler (an indication pair, without the lock) when at_close runs,
    // with a line behind the pair already in its buffer.
    handler_linger_ms.store(100);
    // Sent in one piece, so that "RING" sits behind the pair in the reader's buffer when the
    // channel closes.
    device_.modem->send_raw("\r\n+CMT: ,1\r\n00\r\nRING\r\n");
    // The entry is recorded before the handler's 100 ms pause, so once this returns, at_close
    // meets a reader that is still inside the handler.
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    log_.clear();
    at_close();
    // Checked at once, without polling: at_close must not return before the reader has given up
    // its own descriptor as well.
    EXPECT_EQ(descriptors_on(pty.slave_path), 0);
    // The retired reader neither handles nor logs the line it still held.
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"+CMT: ,1", "00"}}));
    for (const auto& record : log_.records()) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 would
        // mean that the record begins with "AT< ", which marks a line the reader logged.
        EXPECT_NE(record.text.rfind("AT< ", 0), 0u) << log_.dump();
    }
}

TEST_F(AtChannel, AtCloseWakesAWaitingCommandWithMinusThreeAndItsReply) {
    modem().on("AT+WAIT", Answer::Silence());
    BackgroundCommand waiter(
        [](AtReply** out) { return at_send_command_multiline("AT+WAIT", "+PART:", out); });
    ASSERT_TRUE(modem().wait_for_command("AT+WAIT", kLimit));
    modem().send_line("+PART: 1");
    // Lines are handled in order: once the next one is unsolicited, the first has been taken.
    modem().send_line("RING");
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    close_channel();
    EXPECT_EQ(waiter.join(), AT_RESULT_CLOSED);
    ASSERT_NE(waiter.reply(), nullptr);
    EXPECT_EQ(waiter.reply()->ok, 0);
    EXPECT_EQ(waiter.reply()->finalLine, nullptr);
    EXPECT_EQ(lines_of(waiter.reply().get()), Lines{"+PART: 1"});
    EXPECT_EQ(reader_closed_count(), 0);  // at_close is not the reader's end
}

TEST_F(AtChannel, EndOfFileWakesAWaitingCommandAndCallsTheReaderClosedCallback) {
    close_channel();
    device_ = open_socket_channel();
    modem().on("AT+WAIT", Answer::Silence());
    BackgroundCommand waiter([](AtReply** out) { return at_send_command("AT+WAIT", out); });
    ASSERT_TRUE(modem().wait_for_command("AT+WAIT", kLimit));
    modem().hang_up();
    EXPECT_EQ(waiter.join(), AT_RESULT_CLOSED);
    ASSERT_NE(waiter.reply(), nullptr);
    EXPECT_EQ(waiter.reply()->ok, 0);
    EXPECT_EQ(waiter.reply()->finalLine, nullptr);
    ASSERT_TRUE(wait_for_reader_closed(1));
    EXPECT_TRUE(log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "atchannel: EOF reached")))
        << log_.dump();
    // Closed until the next at_open.
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
    EXPECT_EQ(reader_closed_count(), 1);
}

TEST_F(AtChannel, EndOfFileBetweenAnIndicationAndItsPduClosesTheChannelWithoutAHandlerCall) {
    close_channel();
    device_ = open_socket_channel();
    modem().send_raw("\r\n+CMT: ,23\r\n");
    modem().hang_up();
    ASSERT_TRUE(wait_for_reader_closed(1));
    EXPECT_TRUE(unsolicited().entries().empty());
    EXPECT_TRUE(log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "atchannel: EOF reached")))
        << log_.dump();
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
}

TEST_F(AtChannel, AModemHangingUpOnAPtyClosesTheChannel) {
    modem().hang_up();
    ASSERT_TRUE(wait_for_reader_closed(1));
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
}

TEST_F(AtChannel, AReadErrorClosesTheChannelWithTheSystemText) {
    close_channel();
    // A directory is always readable for poll, and every read of it fails.
    int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(at_open(directory, record_unsolicited), 0);
    ASSERT_TRUE(wait_for_reader_closed(1));
    EXPECT_TRUE(log_.contains(log_record(
        ANDROID_LOG_DEBUG, kTag, std::string("atchannel: read error ") + std::strerror(EISDIR))))
        << log_.dump();
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
}

TEST_F(AtChannel, AtPortCloseEndsTheReaderAtItsNextRead) {
    EXPECT_EQ(at_port_close(), 0);
    EXPECT_EQ(at_getfd(), -1);
    EXPECT_EQ(at_port_close(), -1);
    // The reader may not have reached its wait yet (a slow or emulated machine): then its next
    // read comes before the RING, and fails all the same. Either way the reader itself ends the
    // channel, never the closing call.
    modem().send_line("RING");
    ASSERT_TRUE(wait_for_reader_closed(1));
    {
        std::lock_guard<std::mutex> lock(closed_calls().mutex);
        EXPECT_NE(closed_calls().last_caller, std::this_thread::get_id());
    }
    EXPECT_TRUE(log_.contains(log_record(
        ANDROID_LOG_DEBUG, kTag, std::string("atchannel: read error ") + std::strerror(EBADF))))
        << log_.dump();
    EXPECT_TRUE(unsolicited().entries().empty());
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
}

TEST_F(AtChannel, AFailedWriteIsMinusOneWithTheWriteFailureMessage) {
    close_channel();
    // A descriptor that reads but cannot write.
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    device_.modem = std::make_unique<ScriptedModem>(std::move(pty.master));
    device_.is_pty = true;
    int read_only = ::open(pty.slave_path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    pty.slave.reset();
    ASSERT_EQ(at_open(read_only, record_unsolicited), 0);
    AtReply* untouched = reinterpret_cast<AtReply*>(0x1);
    EXPECT_EQ(at_send_command("AT+CGMI", &untouched), AT_RESULT_WRITE_FAILED);
    EXPECT_EQ(untouched, reinterpret_cast<AtReply*>(0x1));
    EXPECT_TRUE(log_.contains(log_record(
        ANDROID_LOG_ERROR, kTag,
        "atchannel: writeline. write failed. -1, errno. " + std::to_string(EBADF) + ";")))
        << log_.dump();
    // Nothing is left pending: the next command is not refused as busy.
    EXPECT_EQ(at_send_command("AT+CGMI", nullptr), AT_RESULT_WRITE_FAILED);
}

TEST_F(AtChannel, AnOpeningWhoseReaderCannotStartLeavesTheChannelClosedButOwningTheDescriptor) {
    close_channel();
    const int not_open = 1000000;  // beyond any descriptor table
    testing::internal::CaptureStderr();
    EXPECT_EQ(at_open(not_open, record_unsolicited), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("dup: ") + std::strerror(EBADF) + "\n");
    EXPECT_EQ(at_getfd(), not_open);
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
    EXPECT_EQ(at_close(), 0);
    EXPECT_EQ(at_getfd(), -1);
}

TEST_F(AtChannel, ReopensAfterCloseAndAfterEndOfFile) {
    close_channel();
    device_ = open_pty_channel();
    modem().on("AT", Answer::Ok());
    EXPECT_EQ(at_handshake(), AT_RESULT_OK);
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_OK);

    close_channel();
    device_ = open_socket_channel();
    modem().hang_up();
    ASSERT_TRUE(wait_for_reader_closed(1));
    close_channel();

    device_ = open_pty_channel();
    modem().on("AT", Answer::Ok());
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_OK);
}

// Sends one line over and over from a thread of its own until stopped.
class Chatter {
public:
    // The modem is held by reference and must outlive this object. The first line goes out at
    // once, then one about every 200 microseconds.
    Chatter(ScriptedModem& modem, std::string line)
        : thread_([this, &modem, line = std::move(line)] {
              while (!stopped_.load()) {
                  modem.send_line(line);
                  std::this_thread::sleep_for(200us);
              }
          }) {}
    // Stopping twice is harmless: the flag stays set and the thread is joined once. The destructor
    // covers tests that leave early through a failed assertion.
    ~Chatter() { stop(); }
    void stop() {
        stopped_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stopped_{false};
    // Declared after stopped_, because the thread reads that flag as soon as it starts.
    std::thread thread_;
};

// An earlier opening's reader must never reach a later opening: neither its commands nor its
// handler see the old device's output, even when the new descriptor reuses the old number.
TEST_F(AtChannel, AnEarlierReaderNeverReachesALaterOpening) {
    // The test keeps the old device open, so its reader could go on reading if it were allowed.
    addons::unique_fd keep_old_open(::dup(device_.channel_fd));
    ASSERT_TRUE(keep_old_open);
    const int old_fd = device_.channel_fd;
    ScriptedModem* old_modem = device_.modem.get();
    Chatter chatter(*old_modem, "+OLD: 1");
    ASSERT_TRUE(unsolicited().wait_for_count(3));

    addons::sim::PtyPair next = addons::sim::open_raw_pty();
    close_channel();
    unsolicited().clear();
    // Usually the number the old descriptor had: the lowest free one.
    int new_fd = fcntl(next.slave.get(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(new_fd, 0);
    next.slave.reset();
    device_.modem = std::make_unique<ScriptedModem>(std::move(next.master));
    device_.is_pty = true;
    device_.channel_fd = new_fd;
    device_.modem->on_prefix("AT+NEW", Answer::Ok({"+NEW: 1"}));
    ASSERT_EQ(at_open(new_fd, record_unsolicited), 0);
    if (new_fd != old_fd) std::printf("note: the new descriptor did not reuse the old number\n");

    for (int i = 0; i < 50; ++i) {
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command_multiline(("AT+NEW" + std::to_string(i)).c_str(), "", &raw),
                  AT_RESULT_OK);
        ReplyPtr reply(raw);
        EXPECT_EQ(lines_of(reply.get()), Lines{"+NEW: 1"});
        EXPECT_STREQ(reply->finalLine, "OK");
    }
    device_.modem->send_line("+NEW: unsolicited");
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    chatter.stop();
    EXPECT_EQ(unsolicited().entries(),
              (std::vector<Unsolicited>{{"+NEW: unsolicited", std::nullopt}}));
    EXPECT_EQ(reader_closed_count(), 0);

    // And the old reader has let go of its device.
    keep_old_open.reset();
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (old_modem->device_open() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(old_modem->device_open());
}

TEST_F(AtChannel, AtOpenWhileACommandWaitsEndsThatCommandWithMinusThree) {
    modem().on("AT+WAIT", Answer::Silence());
    BackgroundCommand waiter([](AtReply** out) { return at_send_command("AT+WAIT", out); });
    ASSERT_TRUE(modem().wait_for_command("AT+WAIT", kLimit));
    Device earlier = std::move(device_);
    device_ = open_pty_channel();
    retired_.push_back(std::move(earlier));
    EXPECT_EQ(waiter.join(), AT_RESULT_CLOSED);
    ASSERT_NE(waiter.reply(), nullptr);
    EXPECT_EQ(waiter.reply()->finalLine, nullptr);
    // The new opening is not disturbed by the earlier command's end.
    modem().on("AT", Answer::Ok());
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_OK);
    ::close(retired_.back().channel_fd);
}

TEST_F(AtChannel, AtOpenOnAnOpenChannelRetiresTheEarlierReader) {
    Device earlier = std::move(device_);
    device_ = open_pty_channel();
    retired_.push_back(std::move(earlier));
    retired_.back().modem->send_line("+OLD: 1");
    modem().on("AT", Answer::Ok());
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_OK);
    modem().send_line("+NEW: 1");
    ASSERT_TRUE(unsolicited().wait_for_count(1));
    EXPECT_EQ(unsolicited().entries(), (std::vector<Unsolicited>{{"+NEW: 1", std::nullopt}}));
    // The earlier descriptor is the caller's business now; the channel no longer holds it.
    ::close(retired_.back().channel_fd);
}

}  // namespace
