#pragma once
// The simulated controller 0: what it answers to each packet the host sends, chosen by a
// configuration that is read from the environment when a socket is opened.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hci_sim {

using Packet = std::vector<uint8_t>;

// One event of a scripted answer: a packet as it stands, or the controller's own answer (what it
// would send without a script, as configured) at that place.
struct ScriptedEvent {
    bool own_answer = false;
    Packet packet;
    bool operator==(const ScriptedEvent& other) const {
        return own_answer == other.own_answer && packet == other.packet;
    }
};
using ScriptedAnswer = std::vector<ScriptedEvent>;

struct ControllerConfig {
    enum class Presence {
        kPresent,  // controller 0 exists
        kAbsent,   // no controller 0: bind fails with ENODEV
        kNone,     // no Bluetooth in the kernel: socket fails with EAFNOSUPPORT
    };
    Presence presence = Presence::kPresent;
    uint16_t lmp_subver = 0x2B00;  // chip 10, major version 6
    uint8_t version_status = 0;    // status of Read Local Version Information

    // Commands the following behaviours apply to: -1 every command, else one opcode.
    int scope_opcode = -1;
    uint8_t status = 0;       // Command Complete status of commands other than the version read
    int command_status = -1;  // >= 0: a Command Status with this status comes first
    int unrelated = 0;        // events of no interest sent before the answer
    Packet unrelated_event;   // such an event, indicator first
    int truncate = -1;        // >= 0: the Command Complete keeps this many parameter bytes
    bool silent = false;      // no answer at all
    int write_errno = 0;      // non-zero: writes of the command fail with this errno ...
    int write_failures = -1;  // ... this many times (-1: always)

    // The answers to the first commands a socket receives, one per command in order (from the
    // file HCI_SIM_ANSWERS); later commands get the controller's own answer.
    std::vector<ScriptedAnswer> answers;

    bool trace = false;              // narrate every packet on standard error
    std::string record_path;         // every packet received, in hex, one a line
    std::string filter_record_path;  // every HCI_FILTER get and set

    bool in_scope(uint16_t opcode) const { return scope_opcode < 0 || scope_opcode == opcode; }
};

// The default event of no interest: an LE Connection Update Complete.
Packet default_unrelated_event();

// Reads HCI_SIM_* (see README.md). Values that do not parse are reported on standard error in
// `problems` and leave the default.
ControllerConfig config_from_environment(std::vector<std::string>& problems);

// The events the controller sends, in order, in answer to one packet from the host.
std::vector<Packet> answer(const ControllerConfig& config, const uint8_t* packet, size_t length);

// The same for the command packet that is the socket's `index`-th (from 0): its scripted answer
// when there is one, else the controller's own.
std::vector<Packet> answer_command(const ControllerConfig& config, size_t index,
                                   const uint8_t* packet, size_t length);

// Parses the text of an answers file: one line per command, the events of its answer separated
// by ';', each in hex (indicator first) or the word "answer" for the controller's own answer; an
// empty line answers nothing; lines starting with '#' are comments. False with "line N: ..." in
// `error` for a line that does not parse.
bool parse_answers(const std::string& text, std::vector<ScriptedAnswer>& answers,
                   std::string& error);

// Parses blank-separated hex bytes ("04 0e 04" or "040e04"); false on anything else.
bool parse_hex(const std::string& text, Packet& bytes);

}  // namespace hci_sim
