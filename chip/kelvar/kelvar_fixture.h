#pragma once
// Runs set_cortex_command of the shipped library on the controller stand-in and reads back what
// it printed and what the controller received.
#include <ostream>
#include <string>
#include <vector>

#include "hci_sim_harness.h"

namespace kelvar_test {

// One printed line: "<routine>:<source line> <text>"; a line without the prefix (the blank line
// after a message ending in two newlines) has an empty routine.
struct Message {
    std::string routine;
    std::string text;
    bool operator==(const Message& other) const {
        return routine == other.routine && text == other.text;
    }
};
inline std::ostream& operator<<(std::ostream& out, const Message& m) {
    return out << '"' << m.routine << ":<line> " << m.text << '"';
}
inline const Message kBlank{"", ""};

// Splits output into messages; a line that carries a routine must carry a positive line number.
std::vector<Message> messages(const std::string& output);

struct CallResult {
    int result = 0;
    int error = 0;  // errno after the call
    std::vector<Message> out;
    std::string err;
};

class KelvarTest : public hci_sim::testing::HciSimTest {
protected:
    void SetUp() override;
    // Calls set_cortex_command; checks that the call closed every descriptor it opened.
    CallResult run(unsigned command);
};

// The packet of Read Local Version Information.
inline const std::string kVersionCommand = "01 01 10 00";

}  // namespace kelvar_test
