// The scripted modem driven from the channel's side of a real pty (raw mode) and of a socket pair:
// the test writes command lines into the slave end and reads what the modem answers.
#include "scripted_modem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "test_reading.h"
#include "wait_limit.h"

namespace addons::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = addons::testing::kWaitLimit;  // for anything that should happen at once

// Loops because write may take only part of the bytes. ASSERT_GT returns from this helper alone,
// so after a failed write the test is marked failed but its body runs on.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << "write: " << std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

// Adds the default limit. The result holds all that was read, including bytes that came along
// after `want`, so comparing it whole also catches unexpected output. On a timeout the partial
// text comes back for the failure message.
std::string read_until(int fd, const std::string& want, std::chrono::milliseconds limit = kLimit) {
    return addons::sim::testing::read_until(fd, want, limit);
}

// Everything that arrives within `period`.
std::string read_for(int fd, std::chrono::milliseconds period) {
    // The text waited for starts with a NUL byte that the modem is not told to send here, so the
    // read lasts the whole period unless the descriptor ends or fails. The NUL is built by count
    // because a literal starting with "\0" would convert to an empty string, which find() matches
    // at once.
    return read_until(fd, std::string(1, '\0') + "never", period);
}

// Gives each test a fresh modem that owns the master end, while the test holds the slave in
// `channel`. Members are destroyed in reverse order, so the modem goes first, while the slave is
// still open unless the test closed it.
class ScriptedModemOnPty : public ::testing::Test {
protected:
    ScriptedModemOnPty() {
        PtyPair pair = open_raw_pty();
        slave_path = pair.slave_path;
        channel = std::move(pair.slave);
        modem = std::make_unique<ScriptedModem>(std::move(pair.master));
    }

    // Sends one command with its carriage return and collects the answer up to `until`. A command
    // that ends in another final than OK needs its own `until`; otherwise the read waits out the
    // whole limit.
    std::string ask(const std::string& command, const std::string& until = "OK\r\n") {
        write_all(channel.get(), command + "\r");
        return read_until(channel.get(), until);
    }

    std::string slave_path;
    unique_fd channel;
    std::unique_ptr<ScriptedModem> modem;
};

TEST_F(ScriptedModemOnPty, AnswersAnExactRuleWithItsLinesAndFinal) {
    modem->on("AT+CIMI", Answer::Ok({"001010123456789"}));
    EXPECT_EQ(ask("AT+CIMI"), "\r\n001010123456789\r\n\r\nOK\r\n");
    // Asking again shows that a rule given without a count is not used up by its first match.
    EXPECT_EQ(ask("AT+CIMI"), "\r\n001010123456789\r\n\r\nOK\r\n");
}

TEST_F(ScriptedModemOnPty, AnswersUnmatchedCommandsWithTheDefault) {
    EXPECT_EQ(ask("AT+WHAT", "ERROR\r\n"), "\r\nERROR\r\n");
    modem->set_default_answer(Answer::Final("+CME ERROR: 4"));
    EXPECT_EQ(ask("AT+WHAT", "4\r\n"), "\r\n+CME ERROR: 4\r\n");
}

TEST_F(ScriptedModemOnPty, MatchesRulesByExactTextOrByPrefix) {
    struct Case {
        const char* command;
        const char* expected_final;
    };
    // Each rule has its own final, so the answer tells which rule matched; ERROR means that
    // neither did and the default answered.
    modem->on("AT+CSQ", Answer::Final("EXACT"));
    modem->on_prefix("AT^CAVE=", Answer::Final("PREFIX"));
    const Case cases[] = {
        {"AT+CSQ", "EXACT"},
        {"AT+CSQ?", "ERROR"},  // an exact rule does not match a longer
                               // command
        {"at+csq", "ERROR"},   // nor another case
        {"AT^CAVE=", "PREFIX"},
        {"AT^CAVE=1,2,3", "PREFIX"},
        {"AT^CAVE", "ERROR"},
    };
    for (const auto& c : cases) {
        // The whole framed final is both the text waited for and the text expected. If another
        // rule answers, the read runs to its limit and the comparison then shows what came
        // instead.
        std::string want = std::string("\r\n") + c.expected_final + "\r\n";
        EXPECT_EQ(ask(c.command, want), want) << c.command;
    }
}

TEST_F(ScriptedModemOnPty, PrefersLaterRulesAndRetiresUsedUpOnes) {
    modem->on("AT+CIMI", Answer::Ok({"first"}));
    // Both rules match AT+CIMI. The later one wins, but its count of 2 is spent after two answers,
    // so the third command falls back to the first rule.
    modem->on_prefix("AT+CI", Answer::Ok({"later"}), 2);
    EXPECT_EQ(ask("AT+CIMI"), "\r\nlater\r\n\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CIMI"), "\r\nlater\r\n\r\nOK\r\n");
    EXPECT_EQ(ask("AT+CIMI"), "\r\nfirst\r\n\r\nOK\r\n");
}

TEST_F(ScriptedModemOnPty, TakesCrLfAndBareLfAsLineEndsAndSkipsEmptyLines) {
    modem->on("A", Answer::Final("a"));
    modem->on("B", Answer::Final("b"));
    modem->on("C", Answer::Final("c"));
    // A is ended by its \r, and the \n after it makes an empty line; B is ended by a bare \n, and
    // the \n\r after it gives two more empty lines. Only A, B and C become commands, while
    // received() keeps every byte as it came.
    write_all(channel.get(), "\r\r\nA\r\nB\n\n\rC\r");
    EXPECT_EQ(read_until(channel.get(), "c\r\n"), "\r\na\r\n\r\nb\r\n\r\nc\r\n");
    EXPECT_EQ(modem->commands(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(modem->received(), "\r\r\nA\r\nB\n\n\rC\r");
}

TEST_F(ScriptedModemOnPty, WaitsForTheCarriageReturnBeforeAnswering) {
    modem->on("AT", Answer::Ok());
    write_all(channel.get(), "A");
    EXPECT_EQ(read_for(channel.get(), 50ms), "");
    write_all(channel.get(), "T\r");
    EXPECT_EQ(read_until(channel.get(), "OK\r\n"), "\r\nOK\r\n");
}

TEST_F(ScriptedModemOnPty, StaysSilentForASilentRuleAndAnswersTheNextCommand) {
    modem->on("ATE0Q0V1", Answer::Silence());
    modem->on("AT", Answer::Ok());
    write_all(channel.get(), "ATE0Q0V1\r");
    // Silence concerns the answer only: the command is still recorded, as the check of commands()
    // below shows.
    EXPECT_EQ(read_for(channel.get(), 100ms), "");
    EXPECT_EQ(ask("AT"), "\r\nOK\r\n");
    EXPECT_EQ(modem->commands(), (std::vector<std::string>{"ATE0Q0V1", "AT"}));
}

TEST_F(ScriptedModemOnPty, DelaysTheAnswerAndKeepsLaterCommandsInOrder) {
    Answer slow = Answer::Final("SLOW");
    slow.delay = 150ms;
    modem->on("AT+SLOW", slow);
    modem->on("AT", Answer::Ok());
    // Taken before the write, so the measured time covers the whole delay and cannot come out
    // below 150 ms through slow scheduling of the test.
    auto start = Clock::now();
    // Both commands go out in one write, so AT is already waiting while the first answer is
    // delayed, and its OK must still come second.
    write_all(channel.get(), "AT+SLOW\rAT\r");
    EXPECT_EQ(read_until(channel.get(), "OK\r\n"), "\r\nSLOW\r\n\r\nOK\r\n");
    EXPECT_GE(Clock::now() - start, 150ms);
}

TEST_F(ScriptedModemOnPty, PromptsForAnSmsPduWithoutALineEndAndAnswersAfterCtrlZ) {
    Answer sms = Answer::Ok({"+CMGS: 7"});
    sms.sms_prompt = true;
    modem->on_prefix("AT+CMGS=", sms);
    write_all(channel.get(), "AT+CMGS=23\r");
    EXPECT_EQ(read_until(channel.get(), "> "), "> ");
    EXPECT_EQ(read_for(channel.get(), 50ms), "");  // nothing more until the PDU has come
    // The PDU is sent in two writes to show that the pieces are joined until Ctrl-Z (\x1a) ends
    // it. The Ctrl-Z is not kept in pdus(), and the PDU is not counted as a command.
    write_all(channel.get(), "0011000B91");
    write_all(channel.get(), "5155\x1a");
    EXPECT_EQ(read_until(channel.get(), "OK\r\n"), "\r\n+CMGS: 7\r\n\r\nOK\r\n");
    EXPECT_EQ(modem->pdus(), (std::vector<std::string>{"0011000B915155"}));
    EXPECT_EQ(modem->commands(), (std::vector<std::string>{"AT+CMGS=23"}));
}

TEST_F(ScriptedModemOnPty, PromptsWithALineEndWhenAskedAndTakesAPduSentWithTheCommand) {
    Answer sms = Answer::Ok();
    sms.sms_prompt = true;
    sms.prompt_line_end = true;
    modem->on_prefix("AT+CMGS=", sms);
    modem->on("AT", Answer::Final("AFTER"));
    // The literal is split after \x1a because a hex escape takes in all hex digits that follow: in
    // "\x1aAT" the A would become part of the escape. The PDU arrives before the prompt could be
    // read, and the bytes after Ctrl-Z are read as commands again.
    write_all(channel.get(),
              "AT+CMGS=5\rABCDE\x1a"
              "AT\r");
    EXPECT_EQ(read_until(channel.get(), "AFTER\r\n"), "> \r\n\r\nOK\r\n\r\nAFTER\r\n");
    EXPECT_EQ(modem->pdus(), (std::vector<std::string>{"ABCDE"}));
    EXPECT_EQ(modem->commands(), (std::vector<std::string>{"AT+CMGS=5", "AT"}));
}

TEST_F(ScriptedModemOnPty, SendsUnsolicitedLinesIndicationsAndRawBytesAsGiven) {
    modem->send_line("+CREG: 1");
    EXPECT_EQ(read_until(channel.get(), "1\r\n"), "\r\n+CREG: 1\r\n");
    // The header is framed by \r\n on both sides, but the second line only gets one after it, so
    // no empty line stands between the two.
    modem->send_indication("+CMT: ,23", "0791AABB");
    EXPECT_EQ(read_until(channel.get(), "BB\r\n"), "\r\n+CMT: ,23\r\n0791AABB\r\n");
    // Raw bytes get no framing, so the read waits for a bare OK.
    modem->send_raw("> \nOK");
    EXPECT_EQ(read_until(channel.get(), "OK"), "> \nOK");
}

TEST_F(ScriptedModemOnPty, SendsRawBytesBeforeTheLinesAndFollowUpsAfterTheFinal) {
    Answer a = Answer::Ok({"^MODE: 4"});
    a.raw_before = "\n";
    // The first follow-up has no delay and the second comes 50 ms later, so the read below waits
    // for "+CREG: 1" rather than for OK.
    a.then.push_back(Scheduled::Line("+CREG: 5"));
    a.then.push_back(Scheduled::Line("+CREG: 1", 50ms));
    modem->on("AT^MODE=4", a);
    EXPECT_EQ(ask("AT^MODE=4", "+CREG: 1\r\n"),
              "\n\r\n^MODE: 4\r\n\r\nOK\r\n\r\n+CREG: 5\r\n\r\n+CREG: 1\r\n");
}

TEST_F(ScriptedModemOnPty, SendsScheduledBytesFromTheServingThread) {
    modem->schedule(Scheduled::Line("RING", 30ms));
    modem->schedule(Scheduled::Line("+CLIP: 1", 60ms));
    EXPECT_EQ(read_until(channel.get(), "+CLIP: 1\r\n"), "\r\nRING\r\n\r\n+CLIP: 1\r\n");
}

TEST_F(ScriptedModemOnPty, TracesWhatItReceivesAndSends) {
    std::mutex m;
    std::condition_variable traced;
    std::vector<std::string> trace;
    // The lock is needed because the callback may run on the modem's side while the test reads
    // `trace`. The texts arrive without their \r\n framing.
    modem->set_trace([&](char dir, const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        trace.push_back(std::string(1, dir) + " " + text);
        traced.notify_all();
    });
    modem->on("AT+CIMI", Answer::Ok({"001010123456789"}));
    ask("AT+CIMI");
    // The trace runs after the bytes went out, so it may trail the answer a little.
    std::unique_lock<std::mutex> lock(m);
    // Waits for one received and two sent entries. The outcome of the wait is not checked, since
    // the comparison below fails with the actual entries if some are absent.
    traced.wait_for(lock, kLimit, [&] { return trace.size() >= 3; });
    EXPECT_EQ(trace, (std::vector<std::string>{"< AT+CIMI", "> 001010123456789", "> OK"}));
}

TEST_F(ScriptedModemOnPty, WaitsForCommandsWithALimit) {
    EXPECT_FALSE(modem->wait_for_command("AT", 20ms));
    write_all(channel.get(), "AT\rAT+CSQ\r");
    EXPECT_TRUE(modem->wait_for_commands(2, kLimit));
    // By now both commands have been received, so this also shows that the wait is met by a
    // command from the past.
    EXPECT_TRUE(modem->wait_for_command("AT+CSQ", kLimit));
    EXPECT_FALSE(modem->wait_for_commands(3, 20ms));
}

TEST_F(ScriptedModemOnPty, HangingUpEndsTheChannelsReads) {
    modem->hang_up();
    EXPECT_TRUE(modem->hung_up());
    // The kernel hangs the slave up when its master closes: a read returns end of file, or
    // EIO when the reader was already blocked in the read (both end the AT channel's reader).
    char c;
    // poll reports a hang-up whatever events were asked for, so it returns 1 even with no data to
    // read, and its limit keeps the read below from blocking for good.
    pollfd p{channel.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kLimit.count())), 1);
    ssize_t n = ::read(channel.get(), &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << std::strerror(errno);
    modem->send_line("ignored");  // sends after the hang-up are dropped quietly
    modem->hang_up();             // and a second hang-up is harmless
}

TEST_F(ScriptedModemOnPty, HangingUpWakesAReaderBlockedInRead) {
    // Starts at 1, which matches neither accepted outcome, so the check cannot pass on the initial
    // value.
    std::atomic<ssize_t> result{1};
    std::atomic<int> error{0};
    std::thread reader([&] {
        char c;
        ssize_t n = ::read(channel.get(), &c, 1);
        // errno is saved right after the read, before another call on this thread can change it.
        error = errno;
        result = n;
    });
    std::this_thread::sleep_for(50ms);  // let the reader block; the result is the same either way
    modem->hang_up();
    reader.join();
    EXPECT_TRUE(result == 0 || (result < 0 && error == EIO)) << result << " " << error;
}

TEST_F(ScriptedModemOnPty, CountsClosesAndReopensOfTheSlave) {
    EXPECT_TRUE(modem->device_open());  // open_raw_pty handed the slave out opened
    EXPECT_EQ(modem->opens(), 0);
    // The modem learns of the close on its own time, so the test waits for the count before it
    // looks at device_open().
    channel.reset();
    ASSERT_TRUE(modem->wait_for_closes(1, kLimit));
    EXPECT_FALSE(modem->device_open());

    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    unique_fd again(::open(slave_path.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(again);
    ASSERT_TRUE(modem->wait_for_opens(1, kLimit));
    EXPECT_TRUE(modem->device_open());
    // A second descriptor on the device is no new open of the device; closing one is no close.
    unique_fd second(::open(slave_path.c_str(), O_RDWR | O_NOCTTY));
    second.reset();
    modem->on("AT", Answer::Ok());
    write_all(again.get(), "AT\r");
    EXPECT_EQ(read_until(again.get(), "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(modem->opens(), 1);
    EXPECT_EQ(modem->closes(), 1);
    again.reset();
    ASSERT_TRUE(modem->wait_for_closes(2, kLimit));

    // Closed, opened, closed: the slave handed out open at the start and the second descriptor
    // have left no event of their own.
    auto events = modem->device_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ScriptedModem::DeviceEvent::Kind::Closed);
    EXPECT_EQ(events[1].kind, ScriptedModem::DeviceEvent::Kind::Opened);
    EXPECT_EQ(events[2].kind, ScriptedModem::DeviceEvent::Kind::Closed);
    EXPECT_LE(events[0].when, events[1].when);
}

TEST_F(ScriptedModemOnPty, ReadsACommandFromADeviceOpenedWrittenAndClosedAtOnce) {
    // This close is counted too, so five rounds of open and close end with 5 opens and 6 closes.
    channel.reset();
    ASSERT_TRUE(modem->wait_for_closes(1, kLimit));
    for (int i = 0; i < 5; ++i) {
        unique_fd quick(::open(slave_path.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(quick);
        // The descriptor closes at the end of each round, perhaps before the modem has read the
        // command, and the bytes must still reach it.
        write_all(quick.get(), "AT+Q" + std::to_string(i) + "\r");
    }
    EXPECT_TRUE(modem->wait_for_commands(5, kLimit));
    EXPECT_TRUE(modem->wait_for_closes(6, kLimit));
    EXPECT_EQ(modem->opens(), 5);
    EXPECT_EQ(modem->commands().front(), "AT+Q0");
}

TEST_F(ScriptedModemOnPty, StopsPromptlyWithAnAnswerStillDelayed) {
    Answer slow = Answer::Ok();
    slow.delay = 60s;
    modem->on("AT", slow);
    write_all(channel.get(), "AT\r");
    // Makes sure that the command has been taken before the modem is destroyed; otherwise there
    // might be no delayed answer to interrupt. The 60 s delay is far above the 5 s allowed below.
    ASSERT_TRUE(modem->wait_for_commands(1, kLimit));
    auto start = Clock::now();
    modem.reset();
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ScriptedModemOnPty, KeepsEachSendWholeWhenThreadsSendAtOnce) {
    constexpr int kPerThread = 200;
    auto sender = [&](const std::string& line) {
        for (int i = 0; i < kPerThread; ++i) modem->send_line(line);
    };
    std::string got;
    // Reads while the senders run, because 400 lines of 25 framed bytes make 10,000 bytes, which
    // the pty might not hold. END is sent only after both senders have joined, so it comes last.
    std::thread reader([&] { got = read_until(channel.get(), "END\r\n", 5000ms); });
    std::thread a(sender, "+AAAAAAAAAAAAAAAAAAAA");
    std::thread b(sender, "+BBBBBBBBBBBBBBBBBBBB");
    a.join();
    b.join();
    modem->send_line("END");
    reader.join();
    std::size_t lines = 0;
    // A match starts at the \r\n before a line, so pos + 2 is its plus sign, and 21 characters
    // cover the plus and 20 letters. Mixed sends fail the comparison and lost ones the count; END
    // has no plus and is not counted.
    for (std::size_t pos = 0; (pos = got.find("\r\n+", pos)) != std::string::npos; pos += 3) {
        std::string line = got.substr(pos + 2, 21);
        EXPECT_TRUE(line == "+AAAAAAAAAAAAAAAAAAAA" || line == "+BBBBBBBBBBBBBBBBBBBB") << line;
        ++lines;
    }
    EXPECT_EQ(lines, 2u * kPerThread);
}

// Sets up the pty by hand because open_raw_pty returns the slave already open. The slave can be
// opened only after grantpt and unlockpt.
TEST(ScriptedModemOnAFreshPty, SeesTheFirstOpenOfASlaveThatWasNeverOpened) {
    unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    // The name is copied while the test still owns the master, since the descriptor is moved into
    // the modem next.
    std::string path = ::ptsname(master.get());
    ScriptedModem modem(std::move(master));
    EXPECT_FALSE(modem.device_open());
    unique_fd slave(::open(path.c_str(), O_RDWR | O_NOCTTY));
    ASSERT_TRUE(modem.wait_for_opens(1, kLimit));
    slave.reset();
    EXPECT_TRUE(modem.wait_for_closes(1, kLimit));
}

// The same arrangement over a socket pair, which has no device path to open again, so the tests
// expect no device events and follow the state through device_open().
class ScriptedModemOnSocketPair : public ::testing::Test {
protected:
    ScriptedModemOnSocketPair() {
        SocketPair pair = open_socket_pair();
        channel = std::move(pair.channel_end);
        modem = std::make_unique<ScriptedModem>(std::move(pair.modem_end));
    }
    unique_fd channel;
    std::unique_ptr<ScriptedModem> modem;
};

TEST_F(ScriptedModemOnSocketPair, AnswersAndRecordsLikeOnAPty) {
    modem->on("AT", Answer::Ok());
    write_all(channel.get(), "AT\r");
    EXPECT_EQ(read_until(channel.get(), "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(modem->commands(), (std::vector<std::string>{"AT"}));
    EXPECT_TRUE(modem->device_events().empty());
    EXPECT_TRUE(modem->device_open());
}

TEST_F(ScriptedModemOnSocketPair, HangingUpGivesTheChannelEndOfFile) {
    // Sent before the hang-up, so the line must still be readable afterwards, with end of file
    // only behind it.
    modem->send_line("+LAST");
    modem->hang_up();
    EXPECT_EQ(read_until(channel.get(), "+LAST\r\n"), "\r\n+LAST\r\n");
    char c;
    EXPECT_EQ(::read(channel.get(), &c, 1), 0);
    EXPECT_FALSE(modem->device_open());
}

TEST_F(ScriptedModemOnSocketPair, NoticesTheChannelClosingItsEnd) {
    channel.reset();
    // Polls device_open() up to a deadline, as a socket pair records no close event to wait for.
    auto deadline = Clock::now() + kLimit;
    while (modem->device_open() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(modem->device_open());
}

}  // namespace
}  // namespace addons::sim
