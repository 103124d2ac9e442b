// The four send functions against the modem stand-in on "/dev/ttyUSB2": results, what reaches
// the caller's buffer (and nothing past it), and their messages.
#include <climits>
#include <cstring>

#include "cp_test_fixture.h"

namespace ostrel::testing {
namespace {

using addons::sim::Answer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This byte occurs in none of the scripted replies, so a position that still holds it was not
// written.
constexpr char kCanary = '\x7f';

// Selects the type whose open channel is reused, so several sends in one test share a single open
// and a single handshake.
class CpCommandsTest : public CpChannelOnModems {
protected:
    void SetUp() override {
        // The base builds the test bed here, and its TearDown sets modem_type back to null, so the
        // type has to be chosen again for each test.
        CpChannelOnModems::SetUp();
        modem_type = "tarvik";
    }
    addons::sim::ScriptedModem& usb() { return modem(kUsb2); }
};

TEST_F(CpCommandsTest, SendRunsTheCommandAndReportsSuccess) {
    usb().on("AT^LOGSAVE", Answer::Ok());
    EXPECT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    EXPECT_THAT(usb().commands(), ElementsAre(kHandshake, "AT^LOGSAVE"));
    EXPECT_TRUE(log.contains(log_record(ANDROID_LOG_DEBUG, nullptr, "AT> AT^LOGSAVE\n")));
}

TEST_F(CpCommandsTest, AFailureFinalGivesMinusTwoWithTheChannelsResult) {
    usb().on("AT+FAIL", Answer::Final("ERROR"));
    EXPECT_EQ(send_at_command("AT+FAIL"), CP_FAILED);
    EXPECT_TRUE(log.contains(cp_line("AT command(AT+FAIL) failed err: 0\n"))) << log.dump();
    // The channel stays open for the next command.
    usb().on("AT", Answer::Ok());
    EXPECT_EQ(send_at_command("AT"), CP_OK);
    EXPECT_EQ(usb().opens(), 1);
}

struct SingleLineCopy {
    int out_length;
    std::string expected;
};

class SingleLineCopyTest : public CpCommandsTest,
                           public ::testing::WithParamInterface<SingleLineCopy> {};

TEST_P(SingleLineCopyTest, CopiesTheFirstLineCutToTheBufferAndTerminated) {
    const std::string line = "+VER: 0123456789ABCD";  // 20 characters
    // The second line matches the prefix too, so a copy that took the last match or joined them
    // would show.
    usb().on("AT+VER", Answer::Ok({line, "+VER: second"}));
    const int length = GetParam().out_length;
    std::vector<char> buffer(static_cast<std::size_t>(length) + 2, kCanary);
    char* out = buffer.data() + 1;  // a canary byte on either side

    ASSERT_EQ(send_at_command_singleline("AT+VER", "+VER:", out, length), CP_OK) << log.dump();

    EXPECT_EQ(std::string(out), GetParam().expected);
    // Like strncpy over outLength bytes: NULs from the end of the text up to out[outLength - 1].
    for (int i = static_cast<int>(GetParam().expected.size()); i < length; ++i)
        EXPECT_EQ(out[i], '\0') << "out[" << i << "]";
    EXPECT_EQ(buffer.front(), kCanary);
    EXPECT_EQ(buffer.back(), kCanary);
}

// The line has 20 characters. Length 8 keeps 7 of them, 20 still loses the final "D", 21 is the
// first to hold text and NUL, and 64 leaves a tail to be padded. Length 1 has room for the NUL
// alone.
INSTANTIATE_TEST_SUITE_P(Lengths, SingleLineCopyTest,
                         ::testing::Values(SingleLineCopy{8, "+VER: 0"}, SingleLineCopy{1, ""},
                                           SingleLineCopy{20, "+VER: 0123456789ABC"},
                                           SingleLineCopy{21, "+VER: 0123456789ABCD"},
                                           SingleLineCopy{64, "+VER: 0123456789ABCD"}));

TEST_F(CpCommandsTest, SingleLineTracesEveryStep) {
    usb().on("AT+VER", Answer::Ok({"+VER: 1"}));
    char out[16];
    ASSERT_EQ(send_at_command_singleline("AT+VER", "+VER:", out, sizeof out), CP_OK);
    std::vector<std::string> lines = cp_lines();
    // The initialisation's lines come between the first trace line and "step 1".
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "send_at_command_singleline command=AT+VER,responsePrefix=+VER:.\n");
    // Drops whatever initialisation logged in between. If "step 1" is missing, the range is empty
    // and the comparison below fails.
    std::vector<std::string> steps(
        std::find(lines.begin(), lines.end(), "send_at_command_singleline step 1\n"), lines.end());
    EXPECT_THAT(
        steps,
        ElementsAre("send_at_command_singleline step 1\n", "send_at_command_singleline step 2\n",
                    "send_at_command_singleline step 3\n", "send_at_command_singleline step 4\n",
                    "send_at_command_singleline step 5\n", "send_at_command_singleline step 6\n"))
        << log.dump();
}

TEST_F(CpCommandsTest, SingleLineWithoutItsLineOrWithAFailureGivesMinusTwo) {
    usb().on("AT+NONE", Answer::Ok());
    usb().on("AT+BAD", Answer::Final("+CME ERROR: 10"));
    char out[16];
    std::memset(out, kCanary, sizeof out);

    EXPECT_EQ(send_at_command_singleline("AT+NONE", "+NONE:", out, sizeof out), CP_FAILED);
    EXPECT_TRUE(log.contains(cp_line(
        "AT command(AT+NONE) failed err: " + std::to_string(AT_RESULT_MISSING_LINE) + "\n")))
        << log.dump();
    EXPECT_EQ(send_at_command_singleline("AT+BAD", "+BAD:", out, sizeof out), CP_FAILED);
    EXPECT_TRUE(log.contains(cp_line("AT command(AT+BAD) failed err: 0\n"))) << log.dump();
    EXPECT_EQ(out[0], kCanary);
}

TEST_F(CpCommandsTest, SingleLineOnAChannelThatIsNotReadyFailsInTheCommand) {
    modem_type = "608";
    char out[16];
    EXPECT_EQ(send_at_command_singleline("AT+VER", "+VER:", out, sizeof out), CP_FAILED);
    EXPECT_TRUE(log.contains(
        cp_line("AT command(AT+VER) failed err: " + std::to_string(AT_RESULT_CLOSED) + "\n")))
        << log.dump();
}

struct MultiLineCopy {
    int out_length;
    std::string expected;
};

class MultiLineCopyTest : public CpCommandsTest,
                          public ::testing::WithParamInterface<MultiLineCopy> {};

TEST_P(MultiLineCopyTest, JoinsTheLinesCutSoThatTextAndNulFit) {
    // "noise" lacks the prefix and must be left out without ending the collection, since two
    // matching lines follow it.
    usb().on("AT+LIST", Answer::Ok({"+L: 1", "noise", "+L: 22", "+L: 333"}));
    const int length = GetParam().out_length;
    std::vector<char> buffer(static_cast<std::size_t>(length) + 2, kCanary);
    char* out = buffer.data() + 1;

    ASSERT_EQ(send_at_command_multiline("AT+LIST", "+L:", out, length), CP_OK) << log.dump();

    EXPECT_EQ(std::string(out), GetParam().expected);
    EXPECT_EQ(buffer.front(), kCanary);
    EXPECT_EQ(buffer.back(), kCanary);
}

// The matching lines have 5, 6 and 7 characters, 18 joined. Length 19 therefore just fits, 18
// loses the last "3", 6 holds exactly the first line with its NUL, and 4 cuts inside that line.
INSTANTIATE_TEST_SUITE_P(Lengths, MultiLineCopyTest,
                         ::testing::Values(MultiLineCopy{64, "+L: 1+L: 22+L: 333"},
                                           MultiLineCopy{19, "+L: 1+L: 22+L: 333"},
                                           MultiLineCopy{18, "+L: 1+L: 22+L: 33"},
                                           MultiLineCopy{6, "+L: 1"}, MultiLineCopy{4, "+L:"},
                                           MultiLineCopy{1, ""}));

TEST_F(CpCommandsTest, MultiLineWithoutLinesGivesMinusThree) {
    usb().on("AT+LIST", Answer::Ok());
    char out[8];
    std::memset(out, kCanary, sizeof out);
    EXPECT_EQ(send_at_command_multiline("AT+LIST", "+L:", out, sizeof out), CP_NO_RESPONSE);
    EXPECT_TRUE(log.contains(cp_line("AT command(AT+LIST) no response string\n"))) << log.dump();
    EXPECT_EQ(out[0], kCanary);
}

TEST_F(CpCommandsTest, MultiLineWithAFailureFinalGivesMinusTwoAndWritesNothing) {
    usb().on("AT+LIST", Answer::Final("+CME ERROR: 10", {"+L: 1", "+L: 2"}));
    char out[8];
    std::memset(out, kCanary, sizeof out);
    EXPECT_EQ(send_at_command_multiline("AT+LIST", "+L:", out, sizeof out), CP_FAILED);
    EXPECT_TRUE(log.contains(cp_line("AT command(AT+LIST) failed err: 0\n"))) << log.dump();
    EXPECT_THAT(out, ::testing::Each(kCanary));
    // The channel stays open for the next command.
    usb().on("AT+LIST2", Answer::Ok({"+L: 3"}));
    EXPECT_EQ(send_at_command_multiline("AT+LIST2", "+L:", out, sizeof out), CP_OK);
    EXPECT_STREQ(out, "+L: 3");
    EXPECT_EQ(usb().opens(), 1);
}

TEST_F(CpCommandsTest, MultiLineAndNumericOnAChannelThatIsNotReadyGiveMinusOne) {
    modem_type = "608";
    char out[8];
    int value = 5;
    EXPECT_EQ(send_at_command_multiline("AT+LIST", "+L:", out, sizeof out), CP_NOT_READY);
    EXPECT_EQ(send_at_command_numeric("AT+N", &value), CP_NOT_READY);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(log.count(cp_line("atInitCpChannel failed.\n")), 2u) << log.dump();
}

// A buffer without room for even the terminator: nothing is sent (the channel is not even
// opened) and nothing is written.
class NoRoomTest : public CpCommandsTest, public ::testing::WithParamInterface<int> {};

TEST_P(NoRoomTest, CopyingSendsWriteNothingAndFail) {
    // Any command would be answered with a matching line, so a failure can only come from the
    // length check.
    usb().on_prefix("AT", Answer::Ok({"+L: 1"}));
    char buffer[4] = {kCanary, kCanary, kCanary, kCanary};
    // Two bytes lie before the pointer because a terminator put at out[outLength - 1] would land
    // there: at buffer[1] for length 0 and at buffer[0] for -1.
    EXPECT_EQ(send_at_command_singleline("AT+L", "+L:", buffer + 2, GetParam()), CP_NO_ROOM);
    EXPECT_EQ(send_at_command_multiline("AT+L", "+L:", buffer + 2, GetParam()), CP_NO_ROOM);
    EXPECT_THAT(buffer, ::testing::Each(kCanary));
    EXPECT_EQ(usb().opens(), 0);
    EXPECT_THAT(usb().commands(), IsEmpty());
}

// INT_MIN is the length for which outLength - 1 would overflow, so the check has to come before
// that subtraction.
INSTANTIATE_TEST_SUITE_P(Lengths, NoRoomTest, ::testing::Values(0, -1, INT_MIN));

struct NumericCase {
    std::string line;
    int expected;
};

class NumericTest : public CpCommandsTest, public ::testing::WithParamInterface<NumericCase> {};

TEST_P(NumericTest, ReadsTheLeadingDigitsOfTheDigitLine) {
    // The first line contains a digit but does not begin with one, so it has to be passed over.
    usb().on("AT+CGSN", Answer::Ok({"+CGSN: 7", GetParam().line}));
    int value = -1;
    ASSERT_EQ(send_at_command_numeric("AT+CGSN", &value), CP_OK) << log.dump();
    EXPECT_EQ(value, GetParam().expected);
}

// Leading zeros do not mean octal ("0071" is 71), reading stops at the first non-digit ("3.5" is
// 3), and a value beyond int is held at INT_MAX.
INSTANTIATE_TEST_SUITE_P(Lines, NumericTest,
                         ::testing::Values(NumericCase{"42abc", 42}, NumericCase{"42", 42},
                                           NumericCase{"0071", 71}, NumericCase{"3.5", 3},
                                           NumericCase{"99999999999", INT_MAX}));

TEST_F(CpCommandsTest, NumericWithoutADigitLineOrWithAFailureGivesMinusTwo) {
    usb().on("AT+N", Answer::Ok({"+N: 42"}));
    usb().on("AT+BAD", Answer::Final("ERROR", {"42"}));
    int value = 5;
    EXPECT_EQ(send_at_command_numeric("AT+N", &value), CP_FAILED);
    EXPECT_TRUE(log.contains(
        cp_line("AT command(AT+N) failed err: " + std::to_string(AT_RESULT_MISSING_LINE) + "\n")))
        << log.dump();
    EXPECT_EQ(send_at_command_numeric("AT+BAD", &value), CP_FAILED);
    EXPECT_EQ(value, 5);
}

}  // namespace
}  // namespace ostrel::testing
