#pragma once
// Runs set_cortex_command of the shipped library on the controller stand-in and reads back what
// it printed and what the controller received.
#include <gtest/gtest.h>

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

using Messages = std::vector<Message>;
using Packets = std::vector<std::string>;

// What the script reader says at the end of the file, and at a record cut short.
inline const Message kEndOfFile{
    "bt_cortex_fw_get_next_cmd",
    "bt_cortex_fw_get_next_cmd:Failed to read cmd header or END of file"};
inline const Message kShortRecord{"bt_cortex_fw_get_next_cmd",
                                  "bt_cortex_fw_get_next_cmd: fread failed to read next action"};

// The lines of a BLE download, without the three that every call of command 1 starts with.
inline Messages after_start(const CallResult& run) {
    EXPECT_GE(run.out.size(), 3u);
    if (run.out.size() < 3) return {};
    return Messages(run.out.begin() + 3, run.out.end());
}

// The packet of Read Local Version Information.
inline const std::string kVersionCommand = "01 01 10 00";

}  // namespace kelvar_test
