/*
 * Plays the answering side of a Bluetooth controller: given a command packet, it returns the event
 * packets to send back. config_from_environment fills a configuration from HCI_SIM_ variables and
 * collects complaints instead of stopping. answer_command picks the scripted answer for a
 * command's index, and falls back on answer, which derives events from the command and the
 * configuration, once the script has run out. Neither keeps state between calls, so the caller has
 * to count commands and supply the index. parse_answers and parse_hex read the text forms of
 * scripts and packets.
 */
#include "controller_model.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <type_traits>

namespace hci_sim {
namespace {

constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kEventPacket = 0x04;
constexpr uint8_t kCommandComplete = 0x0E;
constexpr uint8_t kCommandStatus = 0x0F;
constexpr uint16_t kReadLocalVersion = 0x1001;

constexpr uint8_t kHciVersion = 0x06;
constexpr uint16_t kHciRevision = 0x0000;
constexpr uint8_t kLmpVersion = 0x06;
constexpr uint16_t kManufacturer = 0xFFFF;  // the assigned number kept for tests

// The length field is one byte, so parameters past 255 are dropped and the field always agrees
// with what the packet holds.
Packet event(uint8_t code, const Packet& params) {
    const size_t length = params.size() < 255 ? params.size() : 255;
    Packet packet(3 + length);
    packet[0] = kEventPacket;
    packet[1] = code;
    packet[2] = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i) packet[3 + i] = params[i];
    return packet;
}

uint8_t lo(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
uint8_t hi(uint16_t value) {
    return static_cast<uint8_t>(value >> 8);
}

// Accepts decimal, 0x and leading-0 octal forms, and leaves value alone on failure. The test of
// end against text catches input without digits, which strtol reports as 0 without an error.
bool parse_number(const char* text, long min, long max, long& value) {
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

struct ErrnoName {
    const char* name;
    int value;
};
// Names map to the platform's own values, so settings need not contain numbers that differ between
// systems.
constexpr ErrnoName kErrnoNames[] = {
    {"EINTR", EINTR}, {"EAGAIN", EAGAIN},   {"EIO", EIO},           {"ENETDOWN", ENETDOWN},
    {"EPIPE", EPIPE}, {"ENOBUFS", ENOBUFS}, {"EBADFD", EBADFD},     {"ENODEV", ENODEV},
    {"EBUSY", EBUSY}, {"EINVAL", EINVAL},   {"EMSGSIZE", EMSGSIZE}, {"EPERM", EPERM},
};

// Names are matched first and by exact case; anything else must be a number from 1 to 4095. Zero
// is refused, as it is no error.
bool parse_errno(const std::string& text, int& value) {
    for (const auto& known : kErrnoNames) {
        if (text == known.name) {
            value = known.value;
            return true;
        }
    }
    long number;
    if (!parse_number(text.c_str(), 1, 4095, number)) return false;
    value = static_cast<int>(number);
    return true;
}

}  // namespace

Packet default_unrelated_event() {
    // subevent 0x03, status 0, handle 0x0040, interval 0x0018, latency 0, timeout 0x0048
    return event(0x3E, {0x03, 0x00, 0x40, 0x00, 0x18, 0x00, 0x00, 0x00, 0x48, 0x00});
}

// Separators may stand between bytes but not inside one: "01 02" and "0102" give the same two
// bytes, while "0 1" fails. Empty text succeeds with no bytes, so callers that need a packet check
// for that. After a failure, bytes may hold the part already read.
bool parse_hex(const std::string& text, Packet& bytes) {
    bytes.clear();
    // Holds the high digit of a byte until its low digit comes; -1 means that none is waiting.
    int pending = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ' || c == '\t' || c == ',' || c == ':') {
            if (pending >= 0) return false;  // a lone digit
            continue;
        } else {
            return false;
        }
        if (pending < 0) {
            pending = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(pending << 4 | digit));
            pending = -1;
        }
    }
    return pending < 0;
}

// A variable that is unset or empty leaves its default in place. A bad value adds one line to
// problems and reading goes on, so one run reports all of them.
ControllerConfig config_from_environment(std::vector<std::string>& problems) {
    ControllerConfig config;
    config.unrelated_event = default_unrelated_event();
    auto get = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    // The range is checked on the long before the cast to the field's type. HCI_SIM_STATUS=256,
    // for instance, becomes a problem and not a status of 0.
    auto number = [&](const char* name, long min, long max, auto& field) {
        const char* text = get(name);
        if (!text) return;
        long value;
        if (parse_number(text, min, max, value)) {
            field = static_cast<std::remove_reference_t<decltype(field)>>(value);
        } else {
            problems.push_back(std::string(name) + "=" + text + " is not a number from " +
                               std::to_string(min) + " to " + std::to_string(max));
        }
    };

    if (const char* presence = get("HCI_SIM_CONTROLLER")) {
        const std::string value = presence;
        if (value == "present")
            config.presence = ControllerConfig::Presence::kPresent;
        else if (value == "absent")
            config.presence = ControllerConfig::Presence::kAbsent;
        else if (value == "none")
            config.presence = ControllerConfig::Presence::kNone;
        else
            problems.push_back("HCI_SIM_CONTROLLER=" + value + " is not present, absent or none");
    }
    number("HCI_SIM_LMP_SUBVER", 0, 0xFFFF, config.lmp_subver);
    number("HCI_SIM_VERSION_STATUS", 0, 0xFF, config.version_status);
    number("HCI_SIM_OPCODE", 0, 0xFFFF, config.scope_opcode);
    number("HCI_SIM_STATUS", 0, 0xFF, config.status);
    number("HCI_SIM_COMMAND_STATUS", 0, 0xFF, config.command_status);
    number("HCI_SIM_UNRELATED", 0, 1000, config.unrelated);
    number("HCI_SIM_TRUNCATE", 0, 255, config.truncate);
    long flag = 0;
    number("HCI_SIM_SILENT", 0, 1, flag);
    config.silent = flag != 0;
    // Without this reset, HCI_SIM_SILENT=1 would also switch tracing on whenever HCI_SIM_TRACE is
    // unset, as number leaves the flag untouched then.
    flag = 0;
    number("HCI_SIM_TRACE", 0, 1, flag);
    config.trace = flag != 0;
    if (const char* text = get("HCI_SIM_UNRELATED_EVENT")) {
        Packet bytes;
        // The second test is needed because text made of separators alone parses as an empty
        // packet.
        if (parse_hex(text, bytes) && !bytes.empty()) {
            config.unrelated_event = bytes;
        } else {
            problems.push_back(std::string("HCI_SIM_UNRELATED_EVENT=") + text +
                               " is not a packet in hex");
        }
    }
    if (const char* text = get("HCI_SIM_WRITE_ERRNO")) {
        const std::string value = text;
        const size_t colon = value.find(':');
        // Stays -1 when no count is given: "EIO" stores -1, "EIO:3" stores 3, and "EIO:" is
        // refused.
        long count = -1;
        bool good = parse_errno(value.substr(0, colon), config.write_errno);
        if (good && colon != std::string::npos) {
            good = parse_number(value.c_str() + colon + 1, 0, 1000000, count);
        }
        if (good) {
            config.write_failures = static_cast<int>(count);
        } else {
            // parse_errno may already have stored a value before the count turned out bad, so it
            // is taken back.
            config.write_errno = 0;
            problems.push_back("HCI_SIM_WRITE_ERRNO=" + value + " is not ERRNO or ERRNO:COUNT");
        }
    }
    if (const char* path = get("HCI_SIM_ANSWERS")) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        // Looks at the file stream, not at text: copying an empty file sets the fail bit on text
        // only, so such a file counts as a script without answers.
        if (!in) {
            problems.push_back(std::string("HCI_SIM_ANSWERS=") + path + " cannot be read");
        } else if (!parse_answers(text.str(), config.answers, error)) {
            problems.push_back(std::string("HCI_SIM_ANSWERS=") + path + ": " + error);
            // parse_answers keeps the lines before the faulty one; clearing them avoids running
            // half a script.
            config.answers.clear();
        }
    }
    if (const char* path = get("HCI_SIM_RECORD")) config.record_path = path;
    if (const char* path = get("HCI_SIM_FILTER_RECORD")) config.filter_record_path = path;
    return config;
}

// Events come in a fixed order: the unrelated ones, then a Command Status if configured, then the
// Command Complete. An ordinary command 0xfc01 with status 0 yields 04 0e 04 01 01 fc 00. Commands
// out of scope skip the configured disturbances and complete with status 0.
std::vector<Packet> answer(const ControllerConfig& config, const uint8_t* packet, size_t length) {
    std::vector<Packet> events;
    // Data packets (ACL, SCO, ISO) and malformed commands get no event.
    if (length < 4 || packet[0] != kCommandPacket) return events;
    const uint16_t opcode = static_cast<uint16_t>(packet[1] | (packet[2] << 8));
    const bool in_scope = config.in_scope(opcode);
    if (in_scope && config.silent) return events;
    if (in_scope) {
        for (int i = 0; i < config.unrelated; ++i) events.push_back(config.unrelated_event);
        // A negative value means that no Command Status is sent. Zero sends one and still goes on
        // to the Command Complete.
        if (config.command_status >= 0) {
            const auto status = static_cast<uint8_t>(config.command_status);
            events.push_back(event(kCommandStatus, {status, 0x01, lo(opcode), hi(opcode)}));
            // A controller that refuses a command says so in the Command Status alone.
            if (status != 0) return events;
        }
    }
    Packet params{0x01, lo(opcode), hi(opcode)};
    // This command reports version_status in place of the general status, even when it is in
    // scope.
    if (opcode == kReadLocalVersion) {
        params.insert(
            params.end(),
            {config.version_status, kHciVersion, lo(kHciRevision), hi(kHciRevision), kLmpVersion,
             lo(kManufacturer), hi(kManufacturer), lo(config.lmp_subver), hi(config.lmp_subver)});
    } else {
        params.push_back(in_scope ? config.status : 0);
    }
    // Cuts the parameters before the event is built, so its length byte matches the shortened
    // content. With 3, only the packet count and opcode remain and the status is gone; with 0, the
    // event is 04 0e 00.
    if (in_scope && config.truncate >= 0 && params.size() > static_cast<size_t>(config.truncate)) {
        params.resize(static_cast<size_t>(config.truncate));
    }
    events.push_back(event(kCommandComplete, params));
    return events;
}

std::vector<Packet> answer_command(const ControllerConfig& config, size_t index,
                                   const uint8_t* packet, size_t length) {
    // An index past the script gets the computed answer, so with no script loaded every command
    // does.
    if (index >= config.answers.size()) return answer(config, packet, length);
    std::vector<Packet> events;
    for (const ScriptedEvent& event : config.answers[index]) {
        // Scripted packets go out as they are, without a look at the command. An entry marked
        // own_answer expands to whatever answer returns, which can be several events or none.
        if (!event.own_answer) {
            events.push_back(event.packet);
            continue;
        }
        for (Packet& own : answer(config, packet, length)) events.push_back(std::move(own));
    }
    return events;
}

// Each line is the answer to one command, its events separated by ';'. An empty line counts as
// well and means that the command gets no event.
bool parse_answers(const std::string& text, std::vector<ScriptedAnswer>& answers,
                   std::string& error) {
    answers.clear();
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Such a line takes no index, though it is counted for error messages. The '#' must be the
        // very first character; after a blank it would be read as an item and refused.
        if (!line.empty() && line[0] == '#') continue;
        ScriptedAnswer events;
        std::istringstream items(line);
        for (std::string item; std::getline(items, item, ';');) {
            const size_t first = item.find_first_not_of(" \t\r");
            if (first == std::string::npos) continue;  // nothing between two separators
            // Trimming also removes the carriage return of a CRLF line, which parse_hex would
            // refuse.
            item = item.substr(first, item.find_last_not_of(" \t\r") - first + 1);
            ScriptedEvent event;
            if (item == "answer") {
                event.own_answer = true;
            } else if (!parse_hex(item, event.packet) || event.packet.empty()) {
                error = "line " + std::to_string(number) + ": \"" + item +
                        "\" is neither a packet in hex nor \"answer\"";
                return false;
            }
            events.push_back(std::move(event));
        }
        answers.push_back(std::move(events));
    }
    return true;
}

}  // namespace hci_sim
