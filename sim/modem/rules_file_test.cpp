/*
 * Feeds short rule texts to parse_rules and compares the resulting RulesFile field by field, so no
 * modem, descriptor or thread is involved. The accepting tests go from text to rules, defaults and
 * schedules, and one continues through rules_for to see how a device's section joins the common
 * one. The last two tests use tables: one calls decode_escapes directly, the other expects
 * parse_rules to throw with the number of the offending line. The tests share no state and can run
 * in any order.
 */
#include "rules_file.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace addons::sim {
namespace {

using namespace std::chrono_literals;

TEST(RulesFile, ReadsRulesWithEveryShapingLine) {
    // The raw literal keeps \r\n in the "raw" line as four characters, so the parser has to decode
    // them, while the real line breaks separate the directives.
    RulesFile file = parse_rules(R"(# identity
on AT+CIMI
    line 001010123456789
    line second
    final +CME ERROR: 10
    times 2
on-prefix AT+CMGS=
    prompt
    delay 20
    raw \r\n
    then +CMT: ,23
    then-after 300 0791AABB
on ATD
    silent
)");
    // ASSERT rather than EXPECT, because the indexing below would run past the vector if rules
    // were lost.
    ASSERT_EQ(file.common.rules.size(), 3u);
    const Rule& cimi = file.common.rules[0];
    EXPECT_EQ(cimi.match, Rule::Match::Exact);
    EXPECT_EQ(cimi.command, "AT+CIMI");
    EXPECT_EQ(cimi.answer.lines, (std::vector<std::string>{"001010123456789", "second"}));
    EXPECT_EQ(cimi.answer.final, "+CME ERROR: 10");
    EXPECT_EQ(cimi.times, 2);

    const Rule& sms = file.common.rules[1];
    EXPECT_EQ(sms.match, Rule::Match::Prefix);
    EXPECT_EQ(sms.command, "AT+CMGS=");
    EXPECT_TRUE(sms.answer.sms_prompt);
    EXPECT_FALSE(sms.answer.prompt_line_end);
    EXPECT_EQ(sms.answer.delay, 20ms);
    EXPECT_EQ(sms.answer.final, "OK");
    EXPECT_EQ(sms.answer.raw_before, "\r\n");
    // Without a "times" line the count is -1; match_locked skips a rule at 0 and decrements only
    // positive counts, so -1 does not run out.
    EXPECT_EQ(sms.times, -1);
    ASSERT_EQ(sms.answer.then.size(), 2u);
    // Follow-up lines are stored already framed in CR LF, because the timed sender writes their
    // bytes unchanged.
    EXPECT_EQ(sms.answer.then[0].bytes, "\r\n+CMT: ,23\r\n");
    EXPECT_EQ(sms.answer.then[0].after, 0ms);
    EXPECT_EQ(sms.answer.then[1].bytes, "\r\n0791AABB\r\n");
    EXPECT_EQ(sms.answer.then[1].after, 300ms);

    EXPECT_TRUE(file.common.rules[2].answer.silent);
    EXPECT_EQ(file.common.rules[2].answer.final, "");
    // An empty optional makes load_rules keep the default answer the modem already has.
    EXPECT_FALSE(file.common.default_answer);
}

TEST(RulesFile, ReadsDefaultsSchedulesAndDeviceSections) {
    RulesFile file = parse_rules(
        "default\n"
        "  final +CME ERROR: 100\n"
        "after 250 +CREG: 1\n"
        "on AT\n"
        "device /dev/mux_qsc3\n"
        "  on AT\n"
        "    final FROM-QSC3\n"
        "  after 10 RING\n"
        "common\n"
        "on ATI\n");
    ASSERT_TRUE(file.common.default_answer);
    EXPECT_EQ(file.common.default_answer->final, "+CME ERROR: 100");
    ASSERT_EQ(file.common.scheduled.size(), 1u);
    EXPECT_EQ(file.common.scheduled[0].after, 250ms);
    EXPECT_EQ(file.common.scheduled[0].bytes, "\r\n+CREG: 1\r\n");
    // "on AT" and "on ATI"; the rule inside the device section is not counted here.
    EXPECT_EQ(file.common.rules.size(), 2u);

    RuleSet qsc3 = file.rules_for("/dev/mux_qsc3");
    // Two common rules plus the device's one.
    ASSERT_EQ(qsc3.rules.size(), 3u);
    // match_locked searches from the back, so this rule wins over the common "on AT".
    EXPECT_EQ(qsc3.rules.back().answer.final, "FROM-QSC3");  // last, so it takes precedence
    EXPECT_EQ(qsc3.scheduled.size(), 2u);
    // A path without a section gets just the common rules.
    EXPECT_EQ(file.rules_for("/dev/ttyUSB2").rules.size(), 2u);
}

// Delays past 2^31 milliseconds read the same where long has 32 bits.
TEST(RulesFile, ReadsDelaysBeyondThirtyTwoBits) {
    // Cut to 32 bits, 4294967296 (2^32) would become 0, and the other two would turn negative as
    // signed values.
    RulesFile file = parse_rules(
        "after 3000000000 +CREG: 1\non AT\n  delay 4294967296\n"
        "  then-after 2147483648 RING\n");
    ASSERT_EQ(file.common.scheduled.size(), 1u);
    EXPECT_EQ(file.common.scheduled[0].after, 3000000000ms);
    ASSERT_EQ(file.common.rules.size(), 1u);
    EXPECT_EQ(file.common.rules[0].answer.delay, 4294967296ms);
    ASSERT_EQ(file.common.rules[0].answer.then.size(), 1u);
    EXPECT_EQ(file.common.rules[0].answer.then[0].after, 2147483648ms);
}

TEST(RulesFile, ReadsPromptWithLineEndAndCrLfFiles) {
    // The CR has to go as well as the three blanks before it, or the argument would not equal
    // "line-end".
    RulesFile file = parse_rules("on AT+CMGS=5\r\n  prompt line-end   \r\n");
    ASSERT_EQ(file.common.rules.size(), 1u);
    EXPECT_EQ(file.common.rules[0].command, "AT+CMGS=5");
    EXPECT_TRUE(file.common.rules[0].answer.prompt_line_end);
}

TEST(RulesFile, DecodesEscapes) {
    struct Case {
        const char* text;
        // A std::string, since the \x00 case decodes to one NUL byte, which a C string would take
        // for its end.
        std::string decoded;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(\r\n\t)", "\r\n\t"},
        {R"(\sOK\s)", " OK "},
        {R"(a\\b)", "a\\b"},
        {R"(\z)", "\x1a"},
        {R"(\x41\x0a)", "A\n"},
        {R"(\x00)", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_escapes(c.text), c.decoded) << c.text;
}

TEST(RulesFile, RefusesBadLinesNamingTheLine) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"line OK\n", "line 1: \"line\" outside a rule"},
        {"on AT\n\n  bogus\n", "line 3: unknown directive \"bogus\""},
        {"on\n", "line 1: \"on\" needs a text"},
        {"on AT\n  delay soon\n", "line 2: expected a number of milliseconds"},
        {"on AT\n  times -1\n", "line 2: expected a number of uses"},
        // Past 2^31: too large, whatever the width of long.
        {"on AT\n  times 3000000000\n", "line 2: \"times\" is too large"},
        {"on AT\n  raw \\q\n", "line 2: unknown escape \\q"},
        {"on AT\n  raw \\x4\n", "line 2: \\x needs two hex digits"},
        {"on AT\n  raw ab\\\n", "line 2: a backslash ends the text"},
        {"on AT\n  prompt maybe\n", "line 2: \"prompt\" takes nothing or \"line-end\""},
        {"default\n  times 1\n", "line 2: \"times\" applies to a rule"},
        {"after 10\n", "line 1: \"after\" needs a text"},
        {"device\n", "line 1: \"device\" needs a path"},
        {"default now\n", "line 1: \"default\" takes no text"},
        {"device /dev/x\n  final OK\n", "line 2: \"final\" outside a rule"},
    };
    for (const auto& c : cases) {
        try {
            parse_rules(c.text);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            // rfind with position 0 matches only at the start, so a message may continue after the
            // expected text.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u)
                << "got \"" << e.what() << "\" for " << c.text;
        }
    }
}

}  // namespace
}  // namespace addons::sim
