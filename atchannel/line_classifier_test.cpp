/*
 * Checks the classification as a table: each Case pairs a line and a pending state with the
 * expected class, and one parameterized test runs them all. Small builders make the states,
 * starting from the defaults of PendingCommand. One table holds for both builds; the preprocessor
 * then adds the table for the build being compiled, where the call failures and the highest kind
 * differ. The indication prefixes are tested separately because they do not depend on a pending
 * command.
 */
#include "line_classifier.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using atchannel::classify_line;
using atchannel::is_message_indication;
using atchannel::LineClass;
using atchannel::PendingCommand;

// Leaves pdu_pending false, so a state from here never accepts the SMS prompt; sms_waiting sets
// the flag on top.
PendingCommand waiting(int kind, const char* prefix = nullptr, bool has_line = false) {
    PendingCommand pending;
    pending.reply_pending = true;
    pending.kind = kind;
    pending.prefix = prefix;
    pending.has_line = has_line;
    return pending;
}

// The strings are borrowed, not copied. The tables pass literals, which outlive the parameters
// GoogleTest keeps until the tests run.
struct Case {
    const char* line;
    PendingCommand pending;
    LineClass expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failure messages then show the line and state instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << '"' << c.line << "\" kind " << c.pending.kind << (c.pending.has_line ? " has line" : "")
         << (c.pending.reply_pending ? "" : " (nothing pending)");
}

class ClassifyLine : public testing::TestWithParam<Case> {};

TEST_P(ClassifyLine, SortsTheLineAsThisBuildDoes) {
    EXPECT_EQ(classify_line(GetParam().line, GetParam().pending), GetParam().expected);
}

PendingCommand nothing_pending() {
    return PendingCommand{};
}

// Has the same kind and prefix as a plain SingleLine command, so only pdu_pending decides whether
// "> " is a prompt or unsolicited.
PendingCommand sms_waiting() {
    PendingCommand pending = waiting(SingleLine, "+CMGS:");
    pending.pdu_pending = true;
    return pending;
}

// The same in both builds.
INSTANTIATE_TEST_SUITE_P(
    BothBuilds, ClassifyLine,
    testing::Values(Case{"OK", nothing_pending(), LineClass::Unsolicited},
                    Case{"+CREG: 1", nothing_pending(), LineClass::Unsolicited},
                    Case{"OK", waiting(NoResult), LineClass::SuccessFinal},
                    Case{"OKAY", waiting(NoResult), LineClass::SuccessFinal},
                    Case{"CONNECT 115200", waiting(NoResult), LineClass::SuccessFinal},
                    Case{"ERROR", waiting(MultiLine, ""), LineClass::FailureFinal},
                    Case{"+CME ERROR: 10", waiting(SingleLine, "+CME"), LineClass::FailureFinal},
                    Case{"+CMS ERROR: 500", waiting(Numeric), LineClass::FailureFinal},
                    Case{"+CREG: 1", waiting(NoResult), LineClass::Unsolicited},
                    Case{"123456", waiting(Numeric), LineClass::ReplyLine},
                    Case{"123456", waiting(Numeric, nullptr, true), LineClass::Unsolicited},
                    Case{"+CGSN: 1", waiting(Numeric), LineClass::Unsolicited},
                    Case{"+CSQ: 1,2", waiting(SingleLine, "+CSQ:"), LineClass::ReplyLine},
                    Case{"+CSQ: 1,2", waiting(SingleLine, "+CSQ:", true), LineClass::Unsolicited},
                    Case{"+CREG: 1", waiting(SingleLine, "+CSQ:"), LineClass::Unsolicited},
                    Case{"+COPS: 1", waiting(MultiLine, "+COPS:", true), LineClass::ReplyLine},
                    Case{"anything", waiting(MultiLine, ""), LineClass::ReplyLine},
                    Case{"anything", waiting(SingleLine, ""), LineClass::ReplyLine},
                    Case{"+CSQ: 1", waiting(SingleLine, nullptr), LineClass::Unsolicited},
                    Case{"> ", sms_waiting(), LineClass::SmsPrompt},
                    Case{"> x", sms_waiting(), LineClass::Unsolicited},
                    Case{"> ", waiting(SingleLine, "+CMGS:"), LineClass::Unsolicited},
                    Case{"9", waiting(atchannel::kHighestKind + 1), LineClass::UnsupportedKind},
                    Case{"OK", waiting(atchannel::kHighestKind + 1), LineClass::SuccessFinal}));

#ifdef ATCHANNEL_WITH_DIAL
// Outside Dial the call failures are ordinary text and go on to the prefix check: "NO ANSWER"
// matches the empty prefix and "NO DIALTONE" matches "NO", so both become reply lines.
INSTANTIATE_TEST_SUITE_P(
    DovrrilBuild, ClassifyLine,
    testing::Values(Case{"NO CARRIER", waiting(Dial), LineClass::FailureFinal},
                    Case{"NO ANSWER", waiting(Dial), LineClass::FailureFinal},
                    Case{"NO DIALTONE", waiting(Dial), LineClass::FailureFinal},
                    Case{"NO CARRIER", waiting(NoResult), LineClass::Unsolicited},
                    Case{"NO ANSWER", waiting(MultiLine, ""), LineClass::ReplyLine},
                    Case{"NO DIALTONE", waiting(SingleLine, "NO"), LineClass::ReplyLine},
                    Case{"+CRING: VOICE", waiting(Dial), LineClass::Unsolicited},
                    Case{"CONNECT", waiting(Dial), LineClass::SuccessFinal}));

// The shared table uses kHighestKind + 1, which would still be unsupported if the constant were
// raised without a new case in the switch. Pinning the number catches that.
TEST(BuildSettings, DovrrilBuildAcceptsKindsUpToDial) {
    EXPECT_EQ(atchannel::kHighestKind, 4);
}
#else
// The same lines and prefixes as in the other build now end the command, since the failure check
// runs before the prefix check. Kind 4 is written as a number because Dial is not declared here.
INSTANTIATE_TEST_SUITE_P(
    OstreljniBuild, ClassifyLine,
    testing::Values(Case{"NO CARRIER", waiting(NoResult), LineClass::FailureFinal},
                    Case{"NO ANSWER", waiting(MultiLine, ""), LineClass::FailureFinal},
                    Case{"NO DIALTONE", waiting(SingleLine, "NO"), LineClass::FailureFinal},
                    Case{"NO CARRIER", waiting(Numeric), LineClass::FailureFinal},
                    Case{"9", waiting(4), LineClass::UnsupportedKind}));

TEST(BuildSettings, OstreljniBuildAcceptsKindsUpToMultiLine) {
    EXPECT_EQ(atchannel::kHighestKind, 3);
}
#endif

TEST(IsMessageIndication, RecognisesTheThreeIndicationsThatCarryAPdu) {
    for (const char* line : {"+CMT: ,23", "+CDS: 6", "+CBM: 88", "+CMT:"}) {
        EXPECT_TRUE(is_message_indication(line)) << line;
    }
    // The colon is part of each prefix: "+CMTI:" differs from "+CMT:" at the fifth character, and
    // "+CMT" ends before it.
    for (const char* line : {"+CMTI: \"SM\",1", "+CMT", "CMT:", "", "+CDSI: 1"}) {
        EXPECT_FALSE(is_message_indication(line)) << line;
    }
}

}  // namespace
