/*
 * Sorts a modem line by comparing its beginning with fixed prefix tables, then with what the
 * pending command still accepts. Nothing is remembered between calls: the caller passes the
 * command's state in and has to update has_line and pdu_pending itself as lines are taken.
 */
#include "line_classifier.h"

#include <cstring>

#include "at_tok.h"

namespace atchannel {
namespace {

constexpr const char* kMessageIndications[] = {"+CMT:", "+CDS:", "+CBM:"};
// Matched as beginnings, so "CONNECT 115200" is a success and so is "OKAY".
constexpr const char* kSuccessFinals[] = {"OK", "CONNECT"};
constexpr const char* kFailureFinals[] = {"ERROR", "+CMS ERROR:", "+CME ERROR:"};
constexpr const char* kCallFailureFinals[] = {"NO CARRIER", "NO ANSWER", "NO DIALTONE"};

template <std::size_t N>
bool starts_with_any(const char* line, const char* const (&prefixes)[N]) {
    for (const char* prefix : prefixes) {
        if (strStartsWith(line, prefix)) return true;
    }
    return false;
}

bool is_failure_final(const char* line, int kind) {
    if (starts_with_any(line, kFailureFinals)) return true;
#ifdef ATCHANNEL_WITH_DIAL
    if (kind != Dial) return false;
#else
    (void)kind;
#endif
    return starts_with_any(line, kCallFailureFinals);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool is_result_code(const char* line) {
    return starts_with_any(line, kSuccessFinals) || starts_with_any(line, kFailureFinals) ||
           starts_with_any(line, kCallFailureFinals);
}

bool is_message_indication(const char* line) {
    return starts_with_any(line, kMessageIndications);
}

LineClass classify_line(const char* line, const PendingCommand& pending) {
    if (!pending.reply_pending) return LineClass::Unsolicited;
    // Finals are tested before the kind: an empty MultiLine prefix matches every line, so "ERROR"
    // would otherwise join the reply and the command would go on waiting.
    if (starts_with_any(line, kSuccessFinals)) return LineClass::SuccessFinal;
    if (is_failure_final(line, pending.kind)) return LineClass::FailureFinal;
    if (pending.pdu_pending && std::strcmp(line, "> ") == 0) return LineClass::SmsPrompt;

    bool taken = false;
    switch (pending.kind) {
    case NoResult: break;
    case Numeric: taken = !pending.has_line && is_digit(line[0]); break;
    case SingleLine: taken = !pending.has_line && strStartsWith(line, pending.prefix); break;
    case MultiLine: taken = strStartsWith(line, pending.prefix); break;
#ifdef ATCHANNEL_WITH_DIAL
    case Dial: break;
#endif
    // Reached only by lines that are neither finals nor the prompt, so "OK" still ends a command
    // of unknown kind.
    default: return LineClass::UnsupportedKind;
    }
    return taken ? LineClass::ReplyLine : LineClass::Unsolicited;
}

}  // namespace atchannel
