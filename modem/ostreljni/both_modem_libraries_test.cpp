// libdovrril and libostreljni in one process, as a phone service that loads both has them. Each
// carries its own build of the AT channel and exports it under the same names; each must still run
// its own build: libdovrril's with the tag "AT" and reply lines redacted, libostreljni's without a
// tag and with reply lines in clear. The test program is linked twice, once with either library
// first among its needed libraries, since the first one loaded is the one that the dynamic symbol
// lookup finds.
//
// Only the two libraries' own functions are called here: the AT channel's names, being in both,
// would bind to whichever comes first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dovrril.h"
#include "log_capture.h"
#include "modem_testbed.h"
#include "ostreljni.h"

namespace {

using addons::sim::Answer;
using addons::sim::ModemTestbed;
using addons::testing::log_record;
using addons::testing::LogCapture;
using addons::testing::LogRecord;

constexpr char kCardDevice[] = "/dev/mux_qsc3";
constexpr char kCpDevice[] = "/dev/ttyUSB2";  // "tarvik": libostreljni keeps it open between sends
constexpr char kImsi[] = "460030912121001";
constexpr char kVersion[] = "+VER: 7.1.4";

std::optional<std::string> imsi() {
    char* result = dsatvend_get_imsi();
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    std::free(result);
    return text;
}

class BothModemLibraries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ModemTestbed::wrapper_active()) << "run this test under umockdev-wrapper";
        bed_.modem(kCardDevice).on("AT+CIMI", Answer::Ok({kImsi}));
        bed_.modem(kCpDevice).on("ATE0Q0V1", Answer::Ok());
        bed_.modem(kCpDevice).on("AT+VER", Answer::Ok({kVersion}));
        modem_type = "tarvik";
    }
    void TearDown() override {
        atFiniCpchannel();
        modem_type = nullptr;
    }

    // libostreljni's command, which must come back through its own channel.
    std::string version() {
        char out[64] = {};
        EXPECT_EQ(send_at_command_singleline("AT+VER", "+VER:", out, sizeof out), CP_OK)
            << log_.dump();
        return out;
    }

    // What the AT channel logged of its traffic ("AT>" and "AT<" lines) under this tag.
    std::vector<LogRecord> channel_lines(const char* tag) const {
        std::vector<LogRecord> lines;
        for (const LogRecord& record : log_.records_tagged(tag))
            if (record.text.rfind("AT> ", 0) == 0 || record.text.rfind("AT< ", 0) == 0)
                lines.push_back(record);
        return lines;
    }

    void expect_the_card_build_ran_the_imsi_read() {
        const std::vector<LogRecord> expected{
            log_record(ANDROID_LOG_DEBUG, "AT", "AT> AT+CIMI\n"),
            log_record(ANDROID_LOG_DEBUG, "AT", "AT< [redacted, 15 characters]\n"),
            log_record(ANDROID_LOG_DEBUG, "AT", "AT< OK\n"),
        };
        EXPECT_EQ(channel_lines("AT"), expected) << log_.dump();
    }

    void expect_the_log_control_build_ran_the_version_query() {
        const std::vector<LogRecord> expected{
            log_record(ANDROID_LOG_DEBUG, nullptr, "AT> AT+VER\n"),
            log_record(ANDROID_LOG_DEBUG, nullptr, std::string("AT< ") + kVersion + "\n"),
            log_record(ANDROID_LOG_DEBUG, nullptr, "AT< OK\n"),
        };
        EXPECT_EQ(channel_lines(nullptr), expected) << log_.dump();
    }

    bool imsi_in_clear() const {
        for (const LogRecord& record : log_.records())
            if (record.text.find(kImsi) != std::string::npos) return true;
        return false;
    }

    ModemTestbed bed_{{kCardDevice, kCpDevice}};
    LogCapture log_;
};

TEST_F(BothModemLibraries, TheCardServicesRunTheCardBuildOfTheChannel) {
    EXPECT_EQ(imsi(), kImsi);
    expect_the_card_build_ran_the_imsi_read();
    EXPECT_TRUE(channel_lines(nullptr).empty()) << log_.dump();
    EXPECT_FALSE(imsi_in_clear()) << log_.dump();
}

TEST_F(BothModemLibraries, TheLogControlRunsItsOwnBuildOfTheChannel) {
    EXPECT_EQ(version(), kVersion);
    EXPECT_TRUE(channel_lines("AT").empty()) << log_.dump();
    // The handshake comes first, then the command.
    const std::vector<LogRecord> lines = channel_lines(nullptr);
    ASSERT_GE(lines.size(), 2u) << log_.dump();
    EXPECT_EQ(lines.front(), log_record(ANDROID_LOG_DEBUG, nullptr, "AT> ATE0Q0V1\n"));
    EXPECT_EQ(lines.back(), log_record(ANDROID_LOG_DEBUG, nullptr, "AT< OK\n"));
}

// libostreljni's channel stays open on its device while libdovrril opens, uses and closes its
// own; neither disturbs the other.
TEST_F(BothModemLibraries, EachKeepsWorkingWhileTheOtherIsUsedInBetween) {
    EXPECT_EQ(version(), kVersion);
    log_.clear();

    EXPECT_EQ(imsi(), kImsi);
    expect_the_card_build_ran_the_imsi_read();
    EXPECT_TRUE(channel_lines(nullptr).empty()) << log_.dump();
    log_.clear();

    EXPECT_EQ(version(), kVersion);
    expect_the_log_control_build_ran_the_version_query();  // no second handshake: still open
    EXPECT_TRUE(channel_lines("AT").empty()) << log_.dump();
    log_.clear();

    EXPECT_EQ(imsi(), kImsi);
    expect_the_card_build_ran_the_imsi_read();
    EXPECT_FALSE(imsi_in_clear()) << log_.dump();

    EXPECT_EQ(bed_.modem(kCpDevice).opens(), 1);
    EXPECT_EQ(bed_.modem(kCardDevice).opens(), 2);
}

}  // namespace
