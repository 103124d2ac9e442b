#pragma once
// The text form of a scripted modem's rules, for rules files (modem-sim --rules) and for tests
// that find a few lines easier to read than code.
//
// One directive per line. Leading blanks are ignored (indent a rule's lines for clarity); a line
// whose first non-blank character is '#' is a comment; blank lines are ignored. A directive's
// text runs from after the keyword and its blanks to the end of the line, trailing blanks and a
// CR removed; these escapes are decoded in it: \r \n \t \\ \s (a blank, to keep one at either
// end) \z (Ctrl-Z) and \xHH.
//
//   on TEXT              starts a rule for the command line TEXT exactly (without its CR)
//   on-prefix TEXT       starts a rule for every command line that begins with TEXT
//   default              starts the answer to commands no rule matches (built in: final ERROR)
//   device PATH          the rules, defaults and schedules after it, up to the next "device" or
//                        "common" line, apply only to the modem of PATH (e.g. /dev/mux_qsc3)
//   common               ends a device section
//   after MS TEXT        the modem sends the line TEXT on its own MS milliseconds after the rules
//                        are loaded
//
// Lines that shape the rule (or default) started last; an answer is "OK" unless said otherwise:
//
//   line TEXT            an intermediate line, sent as CR LF TEXT CR LF (repeat for more)
//   final TEXT           the final line ("OK", "ERROR", "+CME ERROR: 10", "CONNECT 9600", ...)
//   silent               no answer at all
//   delay MS             wait MS milliseconds before answering
//   prompt               an SMS command: send "> " with no line end, read the PDU up to Ctrl-Z,
//                        then answer
//   prompt line-end      the same with "> " followed by CR LF
//   raw TEXT             bytes sent exactly as written before the lines (odd framing)
//   times N              the rule serves N commands, then no longer matches
//   then TEXT            after the answer, the line TEXT (unsolicited; repeat for more, e.g. a
//                        "+CMT:" line and then its PDU line)
//   then-after MS TEXT   the line TEXT, MS milliseconds after the answer
//
// Rules later in the file (and rules added later) take precedence over earlier ones.
//
//   # The card's identity, once; afterwards the modem says it has no card.
//   on AT+CIMI
//       line 001010123456789
//       times 1
//   on AT+CIMI
//       final +CME ERROR: 10
//   on-prefix AT+CMGS=
//       prompt
//       line +CMGS: 7
//   after 500 +CREG: 1
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scripted_modem.h"

namespace addons::sim {

struct RuleSet {
    std::vector<Rule> rules;
    std::optional<Answer> default_answer;
    std::vector<Scheduled> scheduled;  // measured from the loading
};

struct RulesFile {
    RuleSet common;
    std::map<std::string, RuleSet> devices;
    // The common rules followed by the device's own (which therefore take precedence); the
    // device's default and schedules are added to the common ones.
    RuleSet rules_for(const std::string& device) const;
};

// Throws std::runtime_error("line N: ...") on the first line it cannot read.
RulesFile parse_rules(const std::string& text);

// Decodes the escapes above; throws std::runtime_error on a malformed one.
std::string decode_escapes(const std::string& text);

}  // namespace addons::sim
