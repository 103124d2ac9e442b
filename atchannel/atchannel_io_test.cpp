// The AT channel when its device fails it: a write that fails, a pty too full to take a command,
// the device gone while a command waits, and every read, write and wait interrupted by a signal.
// Each command ends with its stated result, the reader ends or goes on as stated, and nothing
// (descriptor or thread) is left once the channel is closed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "at_reply_ptr.h"
#include "atchannel.h"
#include "atchannel_test_io_faults.h"
#include "log_capture.h"
#include "scripted_modem.h"
#include "wait_limit.h"

namespace {

using addons::sim::Answer;
using addons::sim::ScriptedModem;
using addons::testing::log_record;
using addons::testing::LogCapture;
using atchannel::ReplyPtr;
using atchannel::testing::IoFaultInterposer;
using namespace std::chrono_literals;

#ifdef ATCHANNEL_WITH_DIAL
constexpr const char* kTag = "AT";
#else
constexpr const char* kTag = nullptr;
#endif

constexpr auto kLimit = addons::testing::kWaitLimit;

int entries_of(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}
int threads() {
    return entries_of("/proc/self/task");
}
int descriptors() {
    return entries_of("/proc/self/fd");
}

std::atomic<int> g_reader_closed{0};
void count_reader_closed() {
    ++g_reader_closed;
}

std::vector<std::string> lines_of(const AtReply* reply) {
    std::vector<std::string> lines;
    for (const AtReplyLine* line = reply->lines; line != nullptr; line = line->next) {
        lines.emplace_back(line->text);
    }
    return lines;
}

class AtChannelIo : public testing::Test {
protected:
    void SetUp() override {
        g_reader_closed.store(0);
        at_set_on_reader_closed(count_reader_closed);
        // ThreadSanitizer starts a thread of its own with the program's first other thread.
        std::thread([] {}).join();
        threads_before_ = threads();
        descriptors_before_ = descriptors();
    }

    void TearDown() override {
        at_close();
        faults_.reset();
        if (modem_) {
            // The modem sees the close a moment after at_close returned.
            auto deadline = std::chrono::steady_clock::now() + kLimit;
            while (modem_->device_open() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_FALSE(modem_->device_open()) << "the reader still holds the device";
            modem_.reset();
        }
        master_.reset();
        at_set_on_reader_closed(nullptr);
        // No thread and no descriptor outlives the channel (the reader ends just after it let
        // go of the device).
        auto deadline = std::chrono::steady_clock::now() + kLimit;
        while ((threads() > threads_before_ || descriptors() > descriptors_before_) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        // (Fewer is fine: a thread of the test before may have been ending at the start.)
        EXPECT_LE(threads(), threads_before_) << "a thread outlived the channel";
        EXPECT_LE(descriptors(), descriptors_before_) << "a descriptor outlived the channel";
    }

    // A modem on a raw pty, the channel opened on the slave, faults aimed at it.
    void open_with_modem() {
        addons::sim::PtyPair pty = addons::sim::open_raw_pty();
        modem_ = std::make_unique<ScriptedModem>(std::move(pty.master));
        modem_->on("ATE0Q0V1", Answer::Ok());
        int fd = pty.slave.release();
        faults_ = std::make_unique<IoFaultInterposer>(fd);
        ASSERT_EQ(at_open(fd, nullptr), 0);
    }

    LogCapture log_;
    std::unique_ptr<ScriptedModem> modem_;
    addons::unique_fd master_;
    std::unique_ptr<IoFaultInterposer> faults_;
    int threads_before_ = 0;
    int descriptors_before_ = 0;
};

TEST_F(AtChannelIo, AWriteThatFailsIsMinusOneAndTheChannelGoesOn) {
    open_with_modem();
    modem_->on("AT+CGMI", Answer::Ok({"Maker"}));
    for (int error : {EIO, EAGAIN, ENOSPC}) {
        log_.clear();
        faults_->fail_next_write(error);
        AtReply* untouched = reinterpret_cast<AtReply*>(0x1);
        EXPECT_EQ(at_send_command_singleline("AT+CGMI", "", &untouched), AT_RESULT_WRITE_FAILED)
            << error;
        EXPECT_EQ(untouched, reinterpret_cast<AtReply*>(0x1));
        EXPECT_TRUE(log_.contains(log_record(
            ANDROID_LOG_ERROR, kTag,
            "atchannel: writeline. write failed. -1, errno. " + std::to_string(error) + ";")))
            << log_.dump();
        // Nothing pending, the reader still there: the next command gets its reply.
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command_singleline("AT+CGMI", "", &raw), AT_RESULT_OK) << error;
        ReplyPtr reply(raw);
        EXPECT_EQ(lines_of(reply.get()), std::vector<std::string>{"Maker"});
    }
    EXPECT_EQ(IoFaultInterposer::counts().failed_writes.load() > 0, true);
    EXPECT_EQ(g_reader_closed.load(), 0);
    // The failed writes sent nothing: the modem saw only the commands that went out.
    EXPECT_EQ(modem_->commands(), (std::vector<std::string>{"AT+CGMI", "AT+CGMI", "AT+CGMI"}));
}

TEST_F(AtChannelIo, APduWriteThatFailsLeavesTheCommandWaitingForItsFinalLine) {
    open_with_modem();
    Answer sms = Answer::Ok({"+CMGS: 5"});
    sms.sms_prompt = true;
    modem_->on("AT+CMGS=23", sms);
    faults_->fail_write(2, EIO);  // the command line goes out, the PDU after the prompt does not
    AtReply* raw = nullptr;
    int result = 1;
    std::thread command(
        [&] { result = at_send_command_sms("AT+CMGS=23", "0011AA", "+CMGS:", &raw); });
    ASSERT_TRUE(log_.wait_for(log_record(ANDROID_LOG_DEBUG, kTag, "AT> 0011AA^Z\n"), kLimit))
        << log_.dump();
    // The PDU never came; the modem's own failure ends the command.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(modem_->pdus().empty());
    modem_->send_line("+CMS ERROR: 304");
    command.join();
    ReplyPtr reply(raw);
    EXPECT_EQ(result, AT_RESULT_OK);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ok, 0);
    EXPECT_STREQ(reply->finalLine, "+CMS ERROR: 304");
    EXPECT_EQ(IoFaultInterposer::counts().failed_writes.load() > 0, true);
    EXPECT_EQ(g_reader_closed.load(), 0);
}

TEST_F(AtChannelIo, APtyTooFullForTheCommandIsMinusOneWithEagain) {
    // Nobody reads the master, and the slave does not block: the kernel's buffer fills and the
    // write that finds it full fails with EAGAIN.
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    int fd = pty.slave.release();
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    master_ = std::move(pty.master);
    ASSERT_EQ(at_open(fd, nullptr), 0);
    const std::string command = "AT+" + std::string(1 << 20, 'A');
    EXPECT_EQ(at_send_command(command.c_str(), nullptr), AT_RESULT_WRITE_FAILED);
    EXPECT_TRUE(log_.contains(log_record(
        ANDROID_LOG_ERROR, kTag,
        "atchannel: writeline. write failed. -1, errno. " + std::to_string(EAGAIN) + ";")))
        << log_.records().size();
    EXPECT_EQ(g_reader_closed.load(), 0);

    // Once the far side has read what got through, commands go out again.
    ASSERT_EQ(fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK), 0);
    char buffer[65536];
    while (::read(master_.get(), buffer, sizeof buffer) > 0) {
    }
    ASSERT_EQ(fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) & ~O_NONBLOCK), 0);
    modem_ = std::make_unique<ScriptedModem>(std::move(master_));
    modem_->on("AT+CGMI", Answer::Ok({"Maker"}));
    AtReply* raw = nullptr;
    ASSERT_EQ(at_send_command_singleline("AT+CGMI", "", &raw), AT_RESULT_OK);
    ReplyPtr reply(raw);
    EXPECT_EQ(lines_of(reply.get()), std::vector<std::string>{"Maker"});
}

TEST_F(AtChannelIo, TheDeviceGoneMidCommandEndsItWithMinusThreeAndTheLinesItGot) {
    open_with_modem();
    modem_->on("AT+CLCC", Answer::Silence());
    AtReply* raw = nullptr;
    int result = 1;
    std::thread command([&] { result = at_send_command_multiline("AT+CLCC", "+CLCC:", &raw); });
    ASSERT_TRUE(modem_->wait_for_command("AT+CLCC", kLimit));
    modem_->send_line("+CLCC: 1,0,0,0,0");
    ASSERT_TRUE(log_.wait_for(log_record(ANDROID_LOG_DEBUG, kTag,
#ifdef ATCHANNEL_WITH_DIAL
                                         "AT< [redacted, 16 characters]\n"
#else
                                         "AT< +CLCC: 1,0,0,0,0\n"
#endif
                                         ),
                              kLimit))
        << log_.dump();
    modem_->hang_up();
    command.join();
    ReplyPtr reply(raw);
    EXPECT_EQ(result, AT_RESULT_CLOSED);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ok, 0);
    EXPECT_EQ(reply->finalLine, nullptr);
    EXPECT_EQ(lines_of(reply.get()), std::vector<std::string>{"+CLCC: 1,0,0,0,0"});
    // The reader ended: a hung-up pty fails its read with EIO, or reads as end of file.
    EXPECT_TRUE(
        log_.contains(log_record(ANDROID_LOG_DEBUG, kTag,
                                 std::string("atchannel: read error ") + std::strerror(EIO))) ||
        log_.contains(log_record(ANDROID_LOG_DEBUG, kTag, "atchannel: EOF reached")))
        << log_.dump();
    EXPECT_EQ(g_reader_closed.load(), 1);
    EXPECT_EQ(at_send_command("AT", nullptr), AT_RESULT_CLOSED);
}

TEST_F(AtChannelIo, EveryReadWriteAndWaitInterruptedChangesNoResult) {
    open_with_modem();
    modem_->on("AT+CGMI", Answer::Ok({"Maker"}));
    modem_->on("AT+CMEE", Answer::Final("+CME ERROR: 10"));
    Answer sms = Answer::Ok({"+CMGS: 5"});
    sms.sms_prompt = true;
    modem_->on("AT+CMGS=23", sms);
    faults_->interrupt_every_call(true);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(at_handshake(), AT_RESULT_OK) << log_.dump();
    // The settling sleep after the handshake is resumed when interrupted.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

    for (int round = 0; round < 3; ++round) {
        AtReply* raw = nullptr;
        ASSERT_EQ(at_send_command_singleline("AT+CGMI", "", &raw), AT_RESULT_OK);
        ReplyPtr maker(raw);
        EXPECT_GT(maker->ok, 0);
        EXPECT_EQ(lines_of(maker.get()), std::vector<std::string>{"Maker"});

        raw = nullptr;
        ASSERT_EQ(at_send_command("AT+CMEE", &raw), AT_RESULT_OK);
        ReplyPtr failed(raw);
        EXPECT_EQ(at_get_cme_error(failed.get()), 10);

        raw = nullptr;
        ASSERT_EQ(at_send_command_sms("AT+CMGS=23", "0011AA", "+CMGS:", &raw), AT_RESULT_OK);
        ReplyPtr sent(raw);
        EXPECT_EQ(lines_of(sent.get()), std::vector<std::string>{"+CMGS: 5"});
    }
    faults_->interrupt_every_call(false);
    EXPECT_EQ(modem_->pdus(), (std::vector<std::string>{"0011AA", "0011AA", "0011AA"}));
    EXPECT_EQ(g_reader_closed.load(), 0);
    auto& counts = IoFaultInterposer::counts();
    EXPECT_GT(counts.interrupted_reads.load(), 0);
    EXPECT_GT(counts.interrupted_writes.load(), 0);
    EXPECT_GT(counts.interrupted_polls.load(), 0);
    EXPECT_GT(counts.interrupted_sleeps.load(), 0);
    EXPECT_GT(counts.spurious_wakeups.load(), 0);

    // Closing under interruptions still ends the reader and lets go of the device.
    faults_->interrupt_every_call(true);
    EXPECT_EQ(at_close(), 0);
    faults_->interrupt_every_call(false);
}

}  // namespace
