// Fuzz target for the HCI exchange and the firmware loader, through the library's one entry point
// on the controller stand-in (run with libhci_sim.so preloaded). Each input is one call of
// set_cortex_command: the command number, the controller's version, a ".bts" file as the
// firmware directory holds it, and the events the controller sends in answer to each of the
// first commands (any packets, the controller's own answer among them or not). Checked:
// - the result is 0 or -1, and -1 comes with errno set;
// - the call closes every descriptor it opened;
// - every exchange puts the socket's filter back as it found it;
// - the controller receives the version read, then nothing but the script's commands in their
//   order (each as its record holds it), stopping only at a failed one, all of them when the
//   script ran to its end; or the two codec packets.
// Delay records are cut to at most a millisecond before the file is written: they only sleep.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller_model.h"
#include "fuzz_input.h"
#include "hex_text.h"
#include "kelvar.h"

namespace {

using addons::testing::FuzzInput;

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxRecord = 512;
constexpr uint16_t kSendCommand = 1;
constexpr uint16_t kDelay = 4;
constexpr int kMaxScriptedCommands = 8;
constexpr int kMaxEventsPerCommand = 12;

const unsigned kCommands[] = {1, 2, 3, 11, 12, 4};
// An LE Connection Update Complete: passes every exchange's filter, answers no command.
constexpr char kNoInterest[] = "04 3e 0a 03 00 40 00 18 00 00 00 48 00";
// Chip 10 with major versions 6, 2 and 14 (bit 15), and chip 6.
const char* const kSubversions[] = {"0x2B00", "0x2900", "0xAB00", "0x1B00"};

struct Place {
    std::filesystem::path directory;
    std::filesystem::path firmware;
    std::filesystem::path answers;
    std::filesystem::path received;
    std::filesystem::path filter;
};

const Place& fuzz_place() {
    static const Place place = [] {
        // The stand-in answers the library's raw HCI socket; without it there is no controller.
        CHECK(dlsym(RTLD_DEFAULT, "hci_sim_version") != nullptr);
        // Loaded now; programs this process starts (the sanitizers' symbolizer) go without it.
        unsetenv("LD_PRELOAD");
        char pattern[] = "/tmp/kelvar-fuzz-XXXXXX";
        CHECK(mkdtemp(pattern) != nullptr);
        Place p;
        p.directory = pattern;
        p.firmware = p.directory / "firmware";
        p.answers = p.directory / "answers";
        p.received = p.directory / "received";
        p.filter = p.directory / "filter";
        std::filesystem::create_directory(p.firmware);
        static std::filesystem::path made;
        made = p.directory;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        setenv("HCI_SIM_FIRMWARE_DIR", p.firmware.c_str(), 1);
        setenv("HCI_SIM_ANSWERS", p.answers.c_str(), 1);
        setenv("HCI_SIM_RECORD", p.received.c_str(), 1);
        setenv("HCI_SIM_FILTER_RECORD", p.filter.c_str(), 1);
        // The library reports on standard output as it goes.
        CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
        return p;
    }();
    return place;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    CHECK(out.flush());
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t open_descriptors() {
    size_t count = 0;
    DIR* fds = opendir("/proc/self/fd");
    CHECK(fds != nullptr);
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
    return count;
}

uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// The records the loader reads from a script: up to the first that cannot be read whole, or
// one over 512 bytes. Empty for a file the header check rejects (`loadable` false).
struct Record {
    uint16_t type;
    size_t offset;  // of its data
    size_t size;
};
std::vector<Record> script_records(const std::string& script, bool* loadable) {
    std::vector<Record> records;
    *loadable = script.size() >= kHeaderSize && script.compare(0, 4, "BTSB") == 0;
    if (!*loadable) return records;
    for (size_t at = kHeaderSize; at + 4 <= script.size();) {
        const size_t size = le16(script, at + 2);
        if (size > kMaxRecord || at + 4 + size > script.size()) break;
        records.push_back({le16(script, at), at + 4, size});
        at += 4 + size;
    }
    return records;
}

// The packet a send-command record makes: its opcode, length byte and that many parameters,
// read from the record's data with zeros past its end.
std::string command_packet(const std::string& script, const Record& record) {
    std::vector<uint8_t> data(kMaxRecord, 0);
    std::memcpy(data.data(), script.data() + record.offset, record.size);
    std::vector<uint8_t> packet{0x01, data[1], data[2], data[3]};
    packet.insert(packet.end(), data.begin() + 4, data.begin() + 4 + data[3]);
    return addons::hex_text(packet.data(), packet.size());
}

// A script from the input, delays cut to 0 or 1 ms (a short delay record's missing bytes read
// as zeros, so only its first byte may stay).
std::string fuzz_script(FuzzInput& input) {
    std::string script = input.text(255) + input.text(255) + input.text(255);
    if (input.byte() & 1) {  // mostly a legal header, so that the records are reached
        script.insert(0, std::string("BTSB") + std::string(kHeaderSize - 4, '\0'));
    }
    bool loadable = false;
    for (const Record& record : script_records(script, &loadable)) {
        if (record.type != kDelay) continue;
        for (size_t i = 0; i < record.size && i < 4; ++i) {
            script[record.offset + i] = i == 0 ? script[record.offset] & 1 : 0;
        }
    }
    return script;
}

// The answers file: for each of the first commands, events made from the input.
std::string fuzz_answers(FuzzInput& input) {
    std::string text;
    const int commands = input.choose(kMaxScriptedCommands + 1);
    for (int c = 0; c < commands; ++c) {
        const int events = input.choose(kMaxEventsPerCommand + 1);
        for (int e = 0; e < events; ++e) {
            if (e) text += " ; ";
            const uint8_t shape = input.byte();
            if (shape % 4 == 0) {
                text += "answer";
                continue;
            }
            // An event packet: indicator 04, code, a length byte that may lie, parameters; or
            // only the first one to three of those bytes.
            std::vector<uint8_t> packet{0x04, input.byte(), input.byte()};
            if (shape % 4 == 1) {
                packet.resize(1 + (shape / 4) % 3);
            } else {
                const std::string params = input.text(255);
                packet.insert(packet.end(), params.begin(), params.end());
            }
            text += addons::hex_text(packet.data(), packet.size());
        }
        // Then the controller's own answer, or ten events of no interest: either ends the wait
        // at once, where a controller gone quiet would keep each input a second in poll.
        if (events) text += " ; ";
        if (input.byte() % 4 != 0) {
            text += "answer";
        } else {
            for (int i = 0; i < 10; ++i) text += std::string(i ? " ; " : "") + kNoInterest;
        }
        text += "\n";
    }
    return text;
}

const char* script_name(unsigned command) {
    switch (command) {
    case 1: return "BLE_10.6.bts";
    case 2: return "ANT_10.6.bts";
    default: return "AVPR_10.6.bts";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& files = fuzz_place();
    FuzzInput input(data, size);
    const unsigned command = kCommands[input.choose(std::size(kCommands))];
    const size_t subversion = input.choose(std::size(kSubversions));
    setenv("HCI_SIM_LMP_SUBVER", kSubversions[subversion], 1);
    const std::string script = fuzz_script(input);
    write_file(files.answers, fuzz_answers(input));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(files.firmware)) {
        std::filesystem::remove(entry.path(), ignored);
    }
    write_file(files.firmware / script_name(command), script);
    write_file(files.received, "");
    write_file(files.filter, "");

    const size_t descriptors = open_descriptors();
    bt_cortex_info = BtCortexInfo{};
    errno = 0;
    const int result = set_cortex_command(command);
    const int error = errno;
    CHECK(result == 0 || result == -1);
    CHECK(result == 0 || error != 0);
    CHECK(open_descriptors() == descriptors);

    // Each exchange: the filter read, narrowed, and put back as read.
    const std::vector<std::string> filter = read_lines(files.filter);
    CHECK(filter.size() % 3 == 0);
    for (size_t i = 0; i < filter.size(); i += 3) {
        CHECK(filter[i].rfind("get ", 0) == 0 && filter[i + 1].rfind("set ", 0) == 0);
        CHECK(filter[i + 2] == "set " + filter[i].substr(4));
    }

    const std::vector<std::string> received = read_lines(files.received);
    CHECK(!received.empty() && received[0] == "01 01 10 00");
    CHECK(filter.size() >= 3);
    // Nothing more unless the version read named chip 10 (bt_cortex_info was cleared before the
    // call; the controller's answer may be a scripted one): what the library decoded then
    // agrees with the subversion it kept.
    const BtCortexInfo& info = bt_cortex_info;
    if (info.chip != 10) {
        CHECK(received.size() == 1 && filter.size() == 3);
        return 0;
    }
    CHECK(info.chip == ((info.lmp_subver >> 10) & 0x1F));
    CHECK(info.maj_ver == (((info.lmp_subver >> 7) & 0x7) | ((info.lmp_subver & 0x8000) ? 8 : 0)));
    if (command == 11 || command == 12) {
        CHECK(received.size() >= 2 && received.size() <= 3 && filter.size() == 3);
        CHECK(received[1].rfind(
                  command == 11 ? "01 06 fd 22 00 0c 00 40 1f" : "01 06 fd 22 00 0c 00 80 3e", 0) ==
              0);
        if (received.size() == 3) CHECK(received[2].rfind("01 36 fd 09 ", 0) == 0);
        return 0;
    }
    if (command > 3 || info.maj_ver != 6) {
        CHECK(received.size() == 1 && filter.size() == 3 && result == 0);
        return 0;
    }

    bool loadable = false;
    std::vector<std::string> commands;
    const std::vector<Record> records = script_records(script, &loadable);
    for (const Record& record : records) {
        if (record.type == kSendCommand) commands.push_back(command_packet(script, record));
    }
    const std::vector<std::string> sent(received.begin() + 1, received.end());
    CHECK(sent.size() <= commands.size());
    CHECK(filter.size() / 3 == 1 + sent.size());
    for (size_t i = 0; i < sent.size(); ++i) CHECK(sent[i] == commands[i]);
    if (result == 0) {
        CHECK(loadable && !records.empty() && sent.size() == commands.size());
    }
    return 0;
}
