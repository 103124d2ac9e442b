// What the simulated controller answers, by configuration.
#include "controller_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hex_text.h"

namespace hci_sim {
namespace {

// Runs one host packet, given as hex, through answer() and renders each event back to hex, so that
// expectations read as packets. It bypasses scripted answers, which answer_command() alone
// applies. A packet that does not parse fails the test but does not stop it.
std::vector<std::string> answers(const ControllerConfig& config, const std::string& packet) {
    Packet bytes;
    EXPECT_TRUE(parse_hex(packet, bytes));
    std::vector<std::string> out;
    for (const Packet& event : answer(config, bytes.data(), bytes.size())) {
        out.push_back(addons::hex_text(event.data(), event.size()));
    }
    return out;
}

ControllerConfig defaults() {
    ControllerConfig config;
    // A plain ControllerConfig starts with an empty unrelated_event; the 04 3e packets expected
    // below come from this default.
    config.unrelated_event = default_unrelated_event();
    return config;
}

using Events = std::vector<std::string>;

TEST(ControllerModel, AnswersTheVersionReadWithItsSubversionAndStatus) {
    ControllerConfig config = defaults();
    // 0c counts the 12 bytes after it: 01, the opcode 0x1001 as 01 10, the status 00, then the
    // version fields. The last two, 00 2b, are lmp_subver 0x2B00, low byte first.
    EXPECT_EQ(answers(config, "01 01 10 00"),
              Events{"04 0e 0c 01 01 10 00 06 00 00 06 ff ff 00 2b"});
    // Two different bytes, so a swapped order would show: 0x1234 must come out as 34 12.
    config.lmp_subver = 0x1234;
    config.version_status = 0x0c;
    config.status = 0x05;  // not the version read's
    EXPECT_EQ(answers(config, "01 01 10 00"),
              Events{"04 0e 0c 01 01 10 0c 06 00 00 06 ff ff 34 12"});
}

TEST(ControllerModel, AnswersOtherCommandsWithACompleteOfTheChosenStatus) {
    ControllerConfig config = defaults();
    EXPECT_EQ(answers(config, "01 06 fd 02 aa bb"), Events{"04 0e 04 01 06 fd 00"});
    config.status = 0x12;
    // Only opcode 0xfc02 now gets status 0x12; 0xfc01 still completes with 00 although
    // config.status is set.
    config.scope_opcode = 0xfc02;
    EXPECT_EQ(answers(config, "01 01 fc 00"), Events{"04 0e 04 01 01 fc 00"}) << "out of scope";
    EXPECT_EQ(answers(config, "01 02 fc 00"), Events{"04 0e 04 01 02 fc 12"});
}

TEST(ControllerModel, SendsWhatIsAskedForBeforeTheAnswer) {
    ControllerConfig config = defaults();
    config.unrelated = 2;
    // Zero is a real status here and -1 means no Command Status, so this asks for a successful
    // one, placed after the unrelated events and before the Command Complete.
    config.command_status = 0;
    EXPECT_EQ(
        answers(config, "01 02 fc 00"),
        (Events{"04 3e 0a 03 00 40 00 18 00 00 00 48 00", "04 3e 0a 03 00 40 00 18 00 00 00 48 00",
                "04 0f 04 00 01 02 fc", "04 0e 04 01 02 fc 00"}));
    config.unrelated = 0;
    config.command_status = 0x0c;  // refused: no completion follows
    EXPECT_EQ(answers(config, "01 02 fc 00"), Events{"04 0f 04 0c 01 02 fc"});
}

TEST(ControllerModel, TruncatesTheCompleteOrStaysSilent) {
    ControllerConfig config = defaults();
    // The limit counts parameter bytes, not the three header bytes, and the length byte follows
    // it: 0c becomes 05 and the packet ends after the first version byte, 06.
    config.truncate = 5;
    EXPECT_EQ(answers(config, "01 01 10 00"), Events{"04 0e 05 01 01 10 00 06"});
    config.truncate = 0;
    EXPECT_EQ(answers(config, "01 01 10 00"), Events{"04 0e 00"});
    // Truncation is switched off again so that the empty result can come only from silent.
    config.truncate = -1;
    config.silent = true;
    EXPECT_EQ(answers(config, "01 01 10 00"), Events{});
}

TEST(ControllerModel, GivesDataPacketsAndBrokenCommandsNoEvent) {
    const ControllerConfig config = defaults();
    EXPECT_EQ(answers(config, "02 40 00 01 00 aa"), Events{});
    // Three bytes stop short of the parameter length, so this is no complete command.
    EXPECT_EQ(answers(config, "01 01 10"), Events{});
}

TEST(ControllerModel, ReadsItsConfigurationFromTheEnvironment) {
    setenv("HCI_SIM_CONTROLLER", "absent", 1);
    setenv("HCI_SIM_LMP_SUBVER", "0x1b00", 1);
    setenv("HCI_SIM_OPCODE", "0xfc01", 1);
    // The value holds an errno name and a count, which land in write_errno and write_failures.
    setenv("HCI_SIM_WRITE_ERRNO", "EINTR:2", 1);
    setenv("HCI_SIM_UNRELATED_EVENT", "04 3e 00", 1);
    // This value and the unreadable answers path are the two expected problems; the other settings
    // parse.
    setenv("HCI_SIM_TRUNCATE", "many", 1);
    setenv("HCI_SIM_ANSWERS", "/nonexistent/answers", 1);
    std::vector<std::string> problems;
    const ControllerConfig config = config_from_environment(problems);
    // Cleared before the first assertion, because a failing ASSERT_EQ returns early and would
    // leave the variables set for later tests in the process.
    for (const char* name :
         {"HCI_SIM_CONTROLLER", "HCI_SIM_LMP_SUBVER", "HCI_SIM_OPCODE", "HCI_SIM_WRITE_ERRNO",
          "HCI_SIM_UNRELATED_EVENT", "HCI_SIM_TRUNCATE", "HCI_SIM_ANSWERS"}) {
        unsetenv(name);
    }
    EXPECT_EQ(config.presence, ControllerConfig::Presence::kAbsent);
    EXPECT_EQ(config.lmp_subver, 0x1b00);
    EXPECT_EQ(config.scope_opcode, 0xfc01);
    EXPECT_EQ(config.write_errno, EINTR);
    EXPECT_EQ(config.write_failures, 2);
    EXPECT_EQ(config.unrelated_event, (Packet{0x04, 0x3e, 0x00}));
    EXPECT_EQ(config.truncate, -1);
    EXPECT_TRUE(config.answers.empty());
    // An ASSERT, since the next lines index both entries.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("HCI_SIM_TRUNCATE=many"), std::string::npos);
    EXPECT_NE(problems[1].find("HCI_SIM_ANSWERS=/nonexistent/answers cannot be read"),
              std::string::npos);
}

TEST(ControllerModel, ParsesAnswersFilesLineByLine) {
    struct Case {
        std::string text;
        bool parses;
        std::vector<ScriptedAnswer> answers;
    };
    // Equality compares both members, so an own-answer event must also have an empty packet.
    const ScriptedEvent own{true, {}};
    const ScriptedEvent status{false, {0x04, 0x0f, 0x04, 0x00, 0x01, 0x01, 0x10}};
    // The third text gives three answers: the comment adds none, the blank line adds an empty one
    // and the carriage return is ignored. In the fourth, the empty pieces after ';' add no events.
    const Case cases[] = {
        {"", true, {}},
        {"answer\n", true, {{own}}},
        {"# comment\n04 0f 04 00 01 01 10 ; answer\n\nanswer;answer\r\n",
         true,
         {{status, own}, {}, {own, own}}},
        {"040f0400010110;;\n", true, {{status}}},
        {"answer\n04 0g\n", false, {}},
        {"reply\n", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<ScriptedAnswer> answers;
        std::string error;
        EXPECT_EQ(parse_answers(c.text, answers, error), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(answers, c.answers) << c.text;
        } else {
            // Searching from position 0 only makes this a prefix test.
            EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        }
    }
}

TEST(ControllerModel, AnswersCommandsAsScriptedThenAsItself) {
    ControllerConfig config = defaults();
    std::string error;
    ASSERT_TRUE(
        parse_answers("04 3e 01 03 ; answer ; 04 0e 03 01 01 10\n\n", config.answers, error));
    Packet version;
    ASSERT_TRUE(parse_hex("01 01 10 00", version));
    // The index is passed in because answer_command() takes it from its caller; here 0 and 1 have
    // a script line and 2 lies past the end.
    auto scripted = [&](size_t index) {
        std::vector<std::string> out;
        for (const Packet& event : answer_command(config, index, version.data(), version.size())) {
            out.push_back(addons::hex_text(event.data(), event.size()));
        }
        return out;
    };
    const std::string own = "04 0e 0c 01 01 10 00 06 00 00 06 ff ff 00 2b";
    EXPECT_EQ(scripted(0), (Events{"04 3e 01 03", own, "04 0e 03 01 01 10"}));
    EXPECT_EQ(scripted(1), Events{}) << "an empty line answers nothing";
    EXPECT_EQ(scripted(2), Events{own}) << "past the script";
}

TEST(ControllerModel, ParsesHexWithOrWithoutBlanks) {
    Packet bytes;
    EXPECT_TRUE(parse_hex("04 0E,3e:0a", bytes));
    EXPECT_EQ(bytes, (Packet{0x04, 0x0e, 0x3e, 0x0a}));
    // The same vector is reused: the result must replace the four earlier bytes, not follow them.
    EXPECT_TRUE(parse_hex("040e", bytes));
    EXPECT_EQ(bytes, (Packet{0x04, 0x0e}));
    // A separator may not split a byte, and an odd digit left over, as in "040", is refused too.
    EXPECT_FALSE(parse_hex("0 4", bytes));
    EXPECT_FALSE(parse_hex("04 0g", bytes));
    EXPECT_FALSE(parse_hex("040", bytes));
}

}  // namespace
}  // namespace hci_sim
