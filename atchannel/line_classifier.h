#pragma once
// Decides what one line from the modem is to the channel: a final line of the pending command,
// a line the command takes into its reply, the SMS prompt, or an unsolicited line. Pure; the
// channel applies the outcome under its command lock.
//
// The failure finals and the highest command kind are the two builds' settings: libdovrril's
// build (ATCHANNEL_WITH_DIAL) ends only Dial commands on "NO CARRIER", "NO ANSWER" and
// "NO DIALTONE"; libostreljni's build ends every command on them.
#include "atchannel.h"

namespace atchannel {

#ifdef ATCHANNEL_WITH_DIAL
inline constexpr int kHighestKind = 4;
#else
inline constexpr int kHighestKind = 3;
#endif

// "+CMT:", "+CDS:" and "+CBM:" lines are always followed by a PDU line.
bool is_message_indication(const char* line);

// What is pending when a line arrives. `kind` is an int because a value above the build's
// highest kind must be representable (it is reported, not trusted).
struct PendingCommand {
    bool reply_pending = false;  // a command is waiting for its final line
    int kind = NoResult;
    const char* prefix = nullptr;
    bool has_line = false;     // the reply holds an intermediate line already
    bool pdu_pending = false;  // an SMS PDU waits for the prompt
};

enum class LineClass {
    Unsolicited,      // for the unsolicited handler
    SuccessFinal,     // "OK", "CONNECT..."
    FailureFinal,     // "ERROR", "+CMS ERROR:", "+CME ERROR:" and the call failures of this build
    SmsPrompt,        // "> ": time to write the pending PDU
    ReplyLine,        // taken into the pending reply
    UnsupportedKind,  // a kind above this build's highest is pending; the line is unsolicited
};

LineClass classify_line(const char* line, const PendingCommand& pending);

// Whether the line is a result code that can end some command of this build ("OK", "CONNECT",
// the failure finals, and the call failures), whatever is pending. Used to decide what the
// read-line log may show in a build that keeps reply text out of the log.
bool is_result_code(const char* line);

}  // namespace atchannel
