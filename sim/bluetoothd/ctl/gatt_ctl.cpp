/*
 * Finds the command in a table, checks the argument count and the encoding, then runs the
 * command's function, which converts the arguments, calls the control object and prints the reply.
 * A Control made for that one run carries the command name for error messages and the bus
 * connection. It reports a failed call itself, so a function that gets a null reply just returns
 * 1. Text that does not convert ends in status 2 before the bus is touched, while an ATT error
 * inside a good reply ends in status 1.
 */
#include "gatt_ctl.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "control_message.h"
#include "ctl_report.h"
#include "dbus_handles.h"
#include "hex_text.h"
#include "parse_number.h"

namespace addons::bluetoothd {

namespace {

// Has to equal kAttValueChunk, the size of the pieces att_read returns. read-long takes a shorter
// piece for the end of the value, so a larger number here would stop it after the first piece, and
// a smaller one would fetch overlapping bytes.
constexpr size_t kValueChunk = 22;  // ATT MTU 23 less the opcode

const char kUsage[] =
    "  attributes [ADAPTER]                the attribute database as a table\n"
    "  read ADAPTER ADDRESS HANDLE [OFFSET]\n"
    "                                      the device reads an attribute (one ATT read)\n"
    "  read-long ADAPTER ADDRESS HANDLE    the device reads a whole long value\n"
    "  write ADAPTER ADDRESS HANDLE HEX    the device writes bytes (\"0100\", \"01 00\", \"\")\n"
    "  set-config ADAPTER ADDRESS HANDLE VALUE\n"
    "                                      sets the device's client configuration at HANDLE\n"
    "                                      (1 notifications, 2 indications)\n"
    "  indication-status ADAPTER ADDRESS STATUS\n"
    "                                      how the device answers indications (0 confirms)\n"
    "  deliveries [ADAPTER]                notifications and indications sent to devices\n"
    "  clear-deliveries [ADAPTER]\n"
    "  gatt-server [ADAPTER]               the GATT server's state, invalidations, SDP records\n"
    "HANDLE, OFFSET, VALUE and STATUS are numbers, decimal or 0x hexadecimal.\n";

// The limit max is what lets the callers narrow the result to uint16_t or uint8_t without losing
// bits. The result is an unsigned long because format_number and the offset loop of read_command
// work with that type.
std::optional<unsigned long> parse_number(const std::string& text, uint32_t max) {
    auto value = addons::cli::parse_number<uint32_t>(text, 0, max, 0);
    if (!value) return std::nullopt;
    return *value;
}

// Hex digit pairs, optionally separated by blanks or colons.
std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        // Separators are dropped before the digits are paired, so they may stand anywhere: "0 100"
        // gives the bytes 01 00 just as "01 00" does.
        if (c == ' ' || c == ':') continue;
        // The cast is needed because isxdigit is undefined for negative values, which bytes above
        // 0x7F become where char is signed.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    // A digit without a partner is refused, as in "010". Text without digits passes and gives no
    // bytes, which is how an empty value is written.
    if (digits.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // Needs no error check: two digits that passed isxdigit convert to at most 0xFF.
        bytes.push_back(
            static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    return addons::hex_text(bytes, addons::HexDigits::upper);
}

// The format must hold exactly one conversion, for an unsigned long. "ATT error 0x%02lX" with 10
// gives "ATT error 0x0A". Results longer than 31 characters would be cut.
std::string format_number(const char* format, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The reply carries requirements as plain integers, so this order has to agree with the sender's
// scale. A number outside it shows as "?" and the rest of the table still prints.
const char* requirement_name(int requirement) {
    switch (requirement) {
    case 0: return "none";
    case 1: return "authentication";
    case 2: return "authorization";
    case 3: return "forbidden";
    default: return "?";
    }
}

// Columns padded to their widest cell, two blanks apart.
void print_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Grows only, so a short row after a long one keeps the widths found so far. All rows are
        // measured before the first is printed.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // In a column whose widest cell has 6 characters, a cell of 4 is followed by 6 - 4 + 2
            // = 4 blanks. The last cell gets none, but if it is empty the padding before it is
            // left over and trimmed below.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// Keeps its connection between calls, so the repeated reads of read-long share one. The message
// for a failed call is already printed when call() returns null; a caller that reported it again
// would print two lines for one failure.
class Control {
public:
    explicit Control(std::string command) : command_(std::move(command)) {}

    // The reply, or null after reporting the error. The bus is reached at the first call, after
    // the command's arguments are read.
    MessagePtr call(const ControlCall& request) {
        if (!connection_ && !connect()) return nullptr;
        ScopedError error;
        // Longer than the daemon's own waits for a plug-in's agent.
        MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), request.get(),
                                                                   120000, error.get()));
        // libdbus turns an error reply into a null result with the error set, so a refusal by the
        // daemon, a timeout and a lost connection are all reported here.
        if (!reply) ctl_failure(command_, std::string(error.name()) + ": " + error.message());
        return reply;
    }
    // A failure of the command's own (status 1).
    int fail(const std::string& what) const { return ctl_failure(command_, what); }

private:
    bool connect() {
        // dbus_bus_get hands out the process's shared connection with a reference for the caller;
        // such a connection is to be unreferenced, not closed.
        connection_.reset(dbus_bus_get(DBUS_BUS_SYSTEM, error_.get()));
        if (!connection_) {
            ctl_failure(command_, std::string("cannot reach the system bus: ") + error_.message());
        }
        return connection_ != nullptr;
    }

    std::string command_;
    // Used for connecting only. call() takes a fresh error for each request, since libdbus expects
    // an unset one to write into.
    ScopedError error_;
    ConnectionPtr connection_;
};

// A row of the command table. Both bounds are inclusive and are checked before run is called, so a
// run function may index the first min_args arguments freely but has to test the size for any
// beyond them.
struct Command {
    size_t min_args;
    size_t max_args;
    const char* shape;  // the arguments, for the reason of a usage error
    std::function<int(Control&, const std::vector<std::string>&)> run;
};

int attributes_command(Control& control, const std::vector<std::string>& args) {
    MessagePtr reply =
        control.call(ControlCall("ListAttributes").string(args.empty() ? "" : args[0]));
    if (!reply) return 1;
    std::vector<std::vector<std::string>> rows = {
        {"HANDLE", "TYPE", "READ", "WRITE", "VALUE", "CALLBACKS"}};
    // Each read takes the next field of the struct, so the order of these lines is the message
    // format. The fields go into named variables first because the order in which a call's
    // arguments are evaluated is not fixed.
    ReplyReader(reply.get()).each_struct([&rows](ReplyReader& r) {
        uint16_t handle = r.u16();
        std::string type = r.string();
        int read_req = r.i32();
        int write_req = r.i32();
        std::vector<uint8_t> value = r.bytes();
        std::string read_cb = r.string();
        std::string write_cb = r.string();
        uint64_t data = r.u64();
        // Parts are joined by commas only where one precedes: a read callback f with data 0x10
        // gives "read f, data 0x10", data alone gives "data 0x10", and neither callbacks nor data
        // leaves the cell empty.
        std::string callbacks;
        if (!read_cb.empty()) callbacks += "read " + read_cb;
        if (!write_cb.empty()) callbacks += (callbacks.empty() ? "write " : ", write ") + write_cb;
        if (!callbacks.empty() || data != 0) {
            callbacks += (callbacks.empty() ? "data " : ", data ") + format_number("0x%lx", data);
        }
        rows.push_back({format_number("0x%04lX", handle), type, requirement_name(read_req),
                        requirement_name(write_req), value.empty() ? "-" : hex_text(value),
                        callbacks});
    });
    print_table(rows);
    return 0;
}

// Serves both read and read-long; whole decides whether to go on after the first piece. The table
// admits no fourth argument for read-long, so that command starts at offset 0.
int read_command(Control& control, const std::vector<std::string>& args, bool whole) {
    auto handle = parse_number(args[2], 0xFFFF);
    auto offset = args.size() > 3 ? parse_number(args[3], 0xFFFF) : std::optional<unsigned long>(0);
    if (!handle || !offset) return ctl_usage_error("HANDLE and OFFSET are numbers up to 0xFFFF");
    std::vector<uint8_t> all;
    // A 50-byte value arrives as 22, 22 and 6 bytes from offsets 0, 22 and 44, and the short piece
    // ends the loop. A 44-byte value takes a third call, which returns no bytes and no error. The
    // offset is wider than 16 bits so that it can pass 0xFFFF and end the loop instead of wrapping
    // to a small number.
    for (unsigned long at = *offset; at <= 0xFFFF; at += kValueChunk) {
        MessagePtr reply = control.call(ControlCall("ReadAttribute")
                                            .string(args[0])
                                            .string(args[1])
                                            .u16(static_cast<uint16_t>(*handle))
                                            .u16(static_cast<uint16_t>(at)));
        if (!reply) return 1;
        ReplyReader r(reply.get());
        uint8_t error = r.byte();
        std::vector<uint8_t> part = r.bytes();
        // An error on a later piece fails the whole command: the bytes collected so far are not
        // printed, and the message names the offset that failed.
        if (error) {
            return control.fail(format_number("ATT error 0x%02lX", error) + " at offset " +
                                std::to_string(at));
        }
        all.insert(all.end(), part.begin(), part.end());
        if (!whole || part.size() < kValueChunk) break;
    }
    std::printf("value (%zu bytes): %s\n", all.size(), hex_text(all).c_str());
    return 0;
}

int write_command(Control& control, const std::vector<std::string>& args) {
    auto handle = parse_number(args[2], 0xFFFF);
    auto value = parse_hex(args[3]);
    if (!handle || !value) {
        return ctl_usage_error("HANDLE is a number up to 0xFFFF, HEX pairs of hex digits");
    }
    MessagePtr reply = control.call(ControlCall("WriteAttribute")
                                        .string(args[0])
                                        .string(args[1])
                                        .u16(static_cast<uint16_t>(*handle))
                                        .bytes(*value));
    if (!reply) return 1;
    // A reply only means that the call went through; its byte tells whether the attribute took the
    // write, so both are checked before success is printed.
    uint8_t error = ReplyReader(reply.get()).byte();
    if (error) return control.fail(format_number("ATT error 0x%02lX", error));
    std::printf("written\n");
    return 0;
}

int set_config_command(Control& control, const std::vector<std::string>& args) {
    auto handle = parse_number(args[2], 0xFFFF);
    auto value = parse_number(args[3], 0xFFFF);
    if (!handle || !value) return ctl_usage_error("HANDLE and VALUE are numbers up to 0xFFFF");
    // The reply's content is not needed: any reply means success, and an error reply comes back as
    // null, already reported.
    return control.call(ControlCall("SetClientConfig")
                            .string(args[0])
                            .string(args[1])
                            .u16(static_cast<uint16_t>(*handle))
                            .u16(static_cast<uint16_t>(*value)))
               ? 0
               : 1;
}

int indication_status_command(Control& control, const std::vector<std::string>& args) {
    // The status travels as one byte. Without the limit, 0x100 would be cut to 0, which means that
    // the device confirms.
    auto status = parse_number(args[2], 0xFF);
    if (!status) return ctl_usage_error("STATUS is a number up to 0xFF");
    return control.call(ControlCall("SetIndicationStatus")
                            .string(args[0])
                            .string(args[1])
                            .byte(static_cast<uint8_t>(*status)))
               ? 0
               : 1;
}

int deliveries_command(Control& control, const std::vector<std::string>& args) {
    MessagePtr reply = control.call(ControlCall("Deliveries").string(args.empty() ? "" : args[0]));
    if (!reply) return 1;
    // The header counts as a row, so an empty list still prints the column names and ends in
    // status 0.
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "KIND", "HANDLE", "VALUE"}};
    ReplyReader(reply.get()).each_struct([&rows](ReplyReader& r) {
        std::string address = r.string();
        std::string kind = r.string();
        uint16_t handle = r.u16();
        std::vector<uint8_t> value = r.bytes();
        rows.push_back({address, kind, format_number("0x%04lX", handle),
                        value.empty() ? "-" : hex_text(value)});
    });
    print_table(rows);
    return 0;
}

int clear_deliveries_command(Control& control, const std::vector<std::string>& args) {
    return control.call(ControlCall("ClearDeliveries").string(args.empty() ? "" : args[0])) ? 0 : 1;
}

int server_command(Control& control, const std::vector<std::string>& args) {
    MessagePtr reply = control.call(ControlCall("GattServer").string(args.empty() ? "" : args[0]));
    if (!reply) return 1;
    // One reader serves the whole reply: the state and the count have to be taken first, because
    // the records follow them in the message.
    ReplyReader r(reply.get());
    std::string state = r.string();
    uint32_t invalidations = r.u32();
    std::printf("state %s\ninvalidations %u\n", state.c_str(), invalidations);
    r.each_struct([](ReplyReader& e) {
        uint32_t record = e.u32();
        uint16_t service = e.u16();
        std::string name = e.string();
        std::printf("sdp record 0x%X: service 0x%04X \"%s\"\n", record, service, name.c_str());
    });
    return 0;
}

// Built at the first call and constant from then on, so the reference that run_gatt_ctl_command
// keeps to a row stays valid. The counts, the shape text and the indexes used by the run function
// have to change together.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> commands = {
        {"attributes", {0, 1, "[ADAPTER]", attributes_command}},
        {"read",
         {3, 4, "ADAPTER ADDRESS HANDLE [OFFSET]",
          [](Control& c, const auto& a) { return read_command(c, a, false); }}},
        {"read-long",
         {3, 3, "ADAPTER ADDRESS HANDLE",
          [](Control& c, const auto& a) { return read_command(c, a, true); }}},
        {"write", {4, 4, "ADAPTER ADDRESS HANDLE HEX", write_command}},
        {"set-config", {4, 4, "ADAPTER ADDRESS HANDLE VALUE", set_config_command}},
        {"indication-status", {3, 3, "ADAPTER ADDRESS STATUS", indication_status_command}},
        {"deliveries", {0, 1, "[ADAPTER]", deliveries_command}},
        {"clear-deliveries", {0, 1, "[ADAPTER]", clear_deliveries_command}},
        {"gatt-server", {0, 1, "[ADAPTER]", server_command}},
    };
    return commands;
}

}  // namespace

const char* gatt_ctl_usage() {
    return kUsage;
}

std::optional<int> run_gatt_ctl_command(const std::string& command,
                                        const std::vector<std::string>& args) {
    auto it = commands().find(command);
    if (it == commands().end()) return std::nullopt;
    const Command& shape = it->second;
    // The reason for a wrong count quotes the row's shape, so "write" with three arguments prints
    // "write takes ADAPTER ADDRESS HANDLE HEX" before the usage.
    if (args.size() < shape.min_args || args.size() > shape.max_args) {
        return ctl_usage_error(command + " takes " + shape.shape);
    }
    // Strings that are not UTF-8 would make libdbus abort while building the call.
    for (const auto& arg : args) {
        if (!dbus_validate_utf8(arg.c_str(), nullptr)) {
            return ctl_usage_error(command + ": an argument is not valid UTF-8 text");
        }
    }
    Control control(command);
    return shape.run(control, args);
}

}  // namespace addons::bluetoothd
