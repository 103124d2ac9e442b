// The AT channel with each of its allocations failing in turn (alloc_failure.h): the opening and
// handshake, every command kind, and the reader's lines, unsolicited lines and indication pairs.
// At every N the calls end with their stated results: a command whose line could not be buffered
// or whose reply could not be recorded returns AT_RESULT_WRITE_FAILED, a reply line that could not
// be kept makes a command that needs it return AT_RESULT_MISSING_LINE, and nothing ever reports a
// reply that did not arrive.
// Built once per build, like atchannel_test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_failure.h"
#include "at_reply_ptr.h"
#include "atchannel.h"
#include "log_capture.h"
#include "scripted_modem.h"

namespace {

using addons::sim::Answer;
using addons::sim::ScriptedModem;
using addons::testing::alloc_failure_leaks_found;
using addons::testing::log_record;
using addons::testing::LogCapture;
using addons::testing::Scope;
using addons::testing::sweep_alloc_failures;
using addons::testing::UncountedAllocations;
using atchannel::ReplyPtr;
using namespace std::chrono_literals;

#ifdef ATCHANNEL_WITH_DIAL
constexpr const char* kTag = "AT";
#else
constexpr const char* kTag = nullptr;
#endif

using Lines = std::vector<std::string>;

Lines lines_of(const AtReply* reply) {
    Lines lines;
    for (const AtReplyLine* line = reply->lines; line != nullptr; line = line->next) {
        lines.emplace_back(line->text);
    }
    return lines;
}

// What the unsolicited handler received. The handler is the test's, not the channel's: what it
// allocates to record a line is never one of the failures.
struct Received {
    std::mutex mutex;
    std::vector<std::string> lines;
};
Received& received() {
    static Received r;
    return r;
}
void record(const char* line, const char* pdu) {
    UncountedAllocations not_the_channels;
    std::lock_guard<std::mutex> lock(received().mutex);
    received().lines.emplace_back(pdu == nullptr ? line : std::string(line) + " / " + pdu);
}
Lines received_lines() {
    std::lock_guard<std::mutex> lock(received().mutex);
    return received().lines;
}

// One scripted modem on a raw pty, made before arming and gone after each run. Its serving thread
// started before arming, so that it is never counted; the channel's reader, started by at_open
// inside the run, is (Scope::ThisThreadAndItsThreads).
class Bench {
public:
    Bench() {
        addons::sim::PtyPair pty = addons::sim::open_raw_pty();
        modem_ = std::make_unique<ScriptedModem>(std::move(pty.master));
        fd_ = pty.slave.release();
        modem_->on("ATE0Q0V1", Answer::Ok());
        Answer with_unsolicited = Answer::Ok();
        // An ordinary unsolicited line and an indication pair, both ahead of the final line.
        with_unsolicited.raw_before = "\r\nRING\r\n\r\n+CMT: ,23\r\n0011AA\r\n";
        modem_->on("AT", with_unsolicited);
        modem_->on("AT+CSQ", Answer::Ok({"+CSQ: 12,99"}));
        modem_->on("AT+CGSN", Answer::Ok({"356938035643809"}));
        modem_->on("AT+COPN", Answer::Ok({"+COPN: 1", "+COPN: 2", "+COPN: 3"}));
        Answer sms = Answer::Ok({"+CMGS: 5"});
        sms.sms_prompt = true;
        modem_->on("AT+CMGS=23", sms);
        modem_->on("ATD123;", Answer::Ok());
        // A modem gives up on a PDU that does not come: when the channel could not buffer it,
        // the command is still waiting for a final line, which the modem then sends.
        watchdog_ = std::thread([this] {
            while (!stop_) {
                if (!gave_up_ && pdu_not_sent()) {
                    gave_up_ = true;
                    modem_->send_line("ERROR");
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~Bench() {
        at_close();
        stop_ = true;
        watchdog_.join();
        modem_.reset();
        std::lock_guard<std::mutex> lock(received().mutex);
        received().lines.clear();
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    int fd() const { return fd_; }
    ScriptedModem& modem() { return *modem_; }
    LogCapture& log() { return log_; }
    bool received_command(const std::string& command) const {
        for (const std::string& c : modem_->commands()) {
            if (c == command) return true;
        }
        return false;
    }

private:
    bool pdu_not_sent() const {
        auto announced = log_.find(log_record(ANDROID_LOG_DEBUG, kTag, "AT> 0011AA^Z\n"));
        return announced &&
               log_.find(log_record(ANDROID_LOG_DEBUG, kTag, "malloc tmp failed"), *announced);
    }

    LogCapture log_;
    std::unique_ptr<ScriptedModem> modem_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gave_up_{false};
    std::thread watchdog_;
};

// A command's result and what it handed out.
struct Outcome {
    int result = 1;
    bool has_reply = false;
    int ok = 0;
    Lines lines;
    std::string final_line;
    bool has_final = false;
};

// After a command failed to record its reply its line may still have gone out: the modem's answer
// then arrives as unsolicited lines, which are let through before the next command so that it does
// not take them for its own.
int settled(int result) {
    if (result == AT_RESULT_WRITE_FAILED) std::this_thread::sleep_for(50ms);
    return result;
}

// Runs one command; its outcome.
template <typename Send>
Outcome run(Send send) {
    AtReply* raw = nullptr;
    const int result = settled(send(&raw));
    UncountedAllocations the_tests_own;  // recording the outcome
    ReplyPtr reply(raw);
    Outcome o;
    o.result = result;
    if (reply != nullptr) {
        o.has_reply = true;
        o.ok = reply->ok;
        o.lines = lines_of(reply.get());
        o.has_final = reply->finalLine != nullptr;
        if (o.has_final) o.final_line = reply->finalLine;
    }
    return o;
}

// Checks one command's outcome: the full reply when nothing failed; under a failure,
// AT_RESULT_WRITE_FAILED (its line not buffered, with the stated log line, or its reply not
// recorded), AT_RESULT_MISSING_LINE when the line it needs was dropped, or the reply with only
// lines that arrived. `needs_line`: SingleLine, Numeric, SMS.
void expect_command(const char* name, const Outcome& o, const Lines& full, bool needs_line,
                    bool hit, Bench& bench, const char* command) {
    SCOPED_TRACE(name);
    if (!hit) {
        EXPECT_EQ(o.result, AT_RESULT_OK);
        EXPECT_GT(o.ok, 0);
        EXPECT_EQ(o.lines, full);
        EXPECT_EQ(o.final_line, "OK");
        return;
    }
    if (o.result == AT_RESULT_WRITE_FAILED) {
        EXPECT_FALSE(o.has_reply);
        if (!bench.received_command(command)) {
            EXPECT_TRUE(
                bench.log().contains(log_record(ANDROID_LOG_DEBUG, kTag, "malloc tmp failed")))
                << bench.log().dump();
        }
        return;
    }
    if (o.result == AT_RESULT_MISSING_LINE) {
        EXPECT_TRUE(needs_line);
        EXPECT_FALSE(o.has_reply);
        return;
    }
    ASSERT_EQ(o.result, AT_RESULT_OK);
    ASSERT_TRUE(o.has_reply);
    // Each line kept is one that arrived, in order; a dropped line is the only loss.
    std::size_t at = 0;
    for (const std::string& line : o.lines) {
        while (at < full.size() && full[at] != line) ++at;
        EXPECT_LT(at, full.size()) << "a line that never arrived: " << line;
        ++at;
    }
    if (needs_line && o.ok > 0) {
        EXPECT_FALSE(o.lines.empty());
    }
    // The final line is the one that came, or none when it could not be copied; ok says which.
    if (o.has_final) {
        EXPECT_EQ(o.final_line, o.ok > 0 ? "OK" : "ERROR");
    }
}

// Leaks are checked once per sweep; a report names the allocations.
class AtChannelAllocation : public testing::Test {
protected:
    void TearDown() override { EXPECT_FALSE(alloc_failure_leaks_found()); }
};

TEST_F(AtChannelAllocation, OpenAndHandshake) {
    auto bench = std::make_unique<Bench>();
    int opened = 1, handshake = 1;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) {
            opened = at_open(bench->fd(), record);
            handshake = at_handshake();
            at_close();
        },
        [&](std::size_t n, bool hit) {
            SCOPED_TRACE("N = " + std::to_string(n));
            if (!hit) {
                EXPECT_EQ(opened, 0);
                EXPECT_EQ(handshake, 0);
            } else if (opened == 0) {
                // A try that failed to write or record is tried again.
                EXPECT_EQ(handshake, 0);
            } else {
                EXPECT_EQ(opened, -1);
                EXPECT_EQ(handshake, AT_RESULT_CLOSED);  // no reader: the channel counts as closed
            }
            bench.reset();  // before the next bench: one log capture at a time
            if (hit) bench = std::make_unique<Bench>();  // for the next run
        },
        1000, Scope::ThisThreadAndItsThreads);
    EXPECT_GT(highest, 1u);
    std::printf("open and handshake: %zu allocations\n", highest - 1);
}

TEST_F(AtChannelAllocation, CommandsAndTheReader) {
    auto bench = std::make_unique<Bench>();
    int opened = 1;
    Outcome plain, single, numeric, multi, sms, dial;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) {
            opened = at_open(bench->fd(), record);
            plain = run([](AtReply** r) { return at_send_command("AT", r); });
            single =
                run([](AtReply** r) { return at_send_command_singleline("AT+CSQ", "+CSQ:", r); });
            numeric = run([](AtReply** r) { return at_send_command_numeric("AT+CGSN", r); });
            multi =
                run([](AtReply** r) { return at_send_command_multiline("AT+COPN", "+COPN:", r); });
        // Before the SMS: a modem whose PDU never came stays waiting for it.
#ifdef ATCHANNEL_WITH_DIAL
            dial = run([](AtReply** r) { return at_send_dial_command("ATD123;", r); });
#endif
            sms = run([](AtReply** r) {
                return at_send_command_sms("AT+CMGS=23", "0011AA", "+CMGS:", r);
            });
            at_close();
        },
        [&](std::size_t n, bool hit) {
            SCOPED_TRACE("N = " + std::to_string(n));
            if (opened != 0) {
                EXPECT_TRUE(hit);
                EXPECT_EQ(plain.result, AT_RESULT_CLOSED);
                EXPECT_EQ(sms.result, AT_RESULT_CLOSED);
            } else {
                expect_command("plain", plain, {}, false, hit, *bench, "AT");
                expect_command("singleline", single, {"+CSQ: 12,99"}, true, hit, *bench, "AT+CSQ");
                expect_command("numeric", numeric, {"356938035643809"}, true, hit, *bench,
                               "AT+CGSN");
                expect_command("multiline", multi, {"+COPN: 1", "+COPN: 2", "+COPN: 3"}, false, hit,
                               *bench, "AT+COPN");
                expect_command("sms", sms, {"+CMGS: 5"}, true, hit, *bench, "AT+CMGS=23");
#ifdef ATCHANNEL_WITH_DIAL
                expect_command("dial", dial, {}, false, hit, *bench, "ATD123;");
#endif
                if (sms.result == AT_RESULT_OK && sms.ok == 0) {
                    // The PDU could not be buffered: not sent, stated, and the command waited on
                    // for the final line that the modem sent when it gave up.
                    EXPECT_TRUE(bench->modem().pdus().empty());
                    EXPECT_TRUE(bench->log().contains(
                        log_record(ANDROID_LOG_DEBUG, kTag, "malloc tmp failed")));
                }
                // The reader delivered what it could: the ordinary line always (it needs no copy),
                // the indication pair unless its copy failed.
                const Lines got = received_lines();
                if (plain.result == AT_RESULT_OK) {
                    const Lines both{"RING", "+CMT: ,23 / 0011AA"};
                    if (!hit) {
                        EXPECT_EQ(got, both);
                    } else {
                        // Later lines are answers to a command that failed after its line went out.
                        ASSERT_FALSE(got.empty());
                        EXPECT_EQ(got[0], "RING");
                        if (got.size() > 1 && got[1].compare(0, 5, "+CMT:") == 0) {
                            EXPECT_EQ(got[1], both[1]);
                        }
                    }
                }
            }
            bench.reset();
            if (hit) bench = std::make_unique<Bench>();
        },
        1000, Scope::ThisThreadAndItsThreads);
    EXPECT_GT(highest, 10u);
    std::printf("commands and reader: %zu allocations\n", highest - 1);
}

}  // namespace
