// vexa_demo_app: a small application of the vexa plug-in, for the demonstration. It registers
// with the plug-in on the default adapter, lays out a battery service (service, characteristic,
// level served through its callbacks, client configuration), publishes its SDP record, and then
// serves "org.bluez.vexa_agent": remote reads get the battery level (one lower each time),
// remote writes set it, indication results and transmit-power levels are printed.
//
// Commands on standard input, one a line:
//   notify ADDRESS            SendNotification of the level to ADDRESS (FF:FF:FF:FF:FF:FF: all)
//   indicate ADDRESS VALUE    SendIndication of the level with the caller's value VALUE
//   quit                      ends (as does the end of the input)
// Everything it does is printed on standard output as "app: ..." lines; what fails, as one line
// "vexa_demo_app: ..." on standard error (a bad command line is skipped, a failed set-up ends the
// program with status 1).
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "dbus_handles.h"
#include "parse_number.h"
#include "standard_options.h"

namespace {

using addons::ConnectionPtr;
using addons::MessagePtr;
using addons::ScopedError;

// main registers the handler at this path and set_up passes the same path to the plug-in, so both
// must use this one constant.
constexpr char kAgentPath[] = "/demo/agent";
constexpr char kVexa[] = "org.bluez.vexa";
constexpr char kAgent[] = "org.bluez.vexa_agent";

constexpr char kUsage[] =
    "usage: vexa_demo_app\n"
    "       vexa_demo_app --help | --version\n"
    "Registers with the vexa plug-in on the default adapter (the system bus:\n"
    "DBUS_SYSTEM_BUS_ADDRESS), serves a battery service and reads commands, one a line, on\n"
    "standard input:\n"
    "  notify ADDRESS            SendNotification of the level (FF:FF:FF:FF:FF:FF: every peer)\n"
    "  indicate ADDRESS VALUE    SendIndication of the level with the caller's VALUE (0 to\n"
    "                            4294967295)\n"
    "  quit                      ends, as does the end of the input\n"
    "Exit status: 0 at the end, 1 when the set-up or the bus fails, 2 a usage error.\n";

// State shared by the set-up, the agent's callbacks and the commands. The adapter path and handles
// are valid only after set_up has filled them. level stays within 0 to 100: a remote write above
// 100 is refused, and reads stop lowering it at 0.
struct App {
    ConnectionPtr conn;
    std::string adapter;
    uint16_t service = 0;
    uint16_t level_handle = 0;
    uint16_t ccc_handle = 0;
    uint8_t level = 100;
};

// Global because libdbus calls the agent's handler with a null user pointer. Everything runs on
// the main thread, so no lock is needed.
App app;

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("app: ", stdout);
    std::vprintf(format, args);
    std::fputc('\n', stdout);
    // Flushed at each line, so a reader on a pipe sees it at once and not when the buffer fills.
    std::fflush(stdout);
    va_end(args);
}

// One line of what failed, on standard error.
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
    // Pushes out the pending "app:" lines first, which keeps the order right when both streams go
    // to the same place.
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::fputs("vexa_demo_app: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Calls a method of the plug-in on the adapter and waits for the reply; null (and a line) on an
// error.
MessagePtr call_daemon(MessagePtr call) {
    ScopedError error;
    // Blocks for up to 5 s. libdbus does not dispatch other messages meanwhile: an agent call that
    // arrives during the wait stays queued until the main loop runs. The request is owned by this
    // function, so its member name is still there for the error line.
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(app.conn.get(), call.get(), 5000, error.get()));
    if (!reply) {
        fail("%s failed: %s: %s", dbus_message_get_member(call.get()), error.name(),
             error.message());
    }
    return reply;
}

// Addresses the adapter's object, so app.adapter must already be set. The DefaultAdapter call,
// which finds that path, is therefore built by hand in set_up.
MessagePtr vexa_call(const char* member) {
    return MessagePtr(
        dbus_message_new_method_call("org.bluez", app.adapter.c_str(), kVexa, member));
}

// Appends one "ay" argument. The parent iterator must not be used between open and close. libdbus
// wants the address of a pointer to the data, hence the local variable; an empty vector gives an
// empty array.
void append_bytes(DBusMessageIter* iter, const std::vector<uint8_t>& bytes) {
    DBusMessageIter array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    const uint8_t* data = bytes.data();
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data,
                                         static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(iter, &array);
}

// Bluetooth sends 16-bit UUIDs low byte first: 0x180F becomes {0x0F, 0x18}. Serves both for
// attribute types and for the value of the service declaration.
std::vector<uint8_t> uuid16(uint16_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// The order of the appends is the method's signature, "qayuuayb", and must not change. Returns
// false after call_daemon has already printed the reason, so callers add no line of their own.
bool add_attribute(uint16_t handle, uint16_t type, const std::vector<uint8_t>& value,
                   bool callbacks) {
    MessagePtr call = vexa_call("AddAttribute");
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    const uint32_t none = 0;
    // A D-Bus boolean is read as a 32-bit dbus_bool_t. Passing the address of the one-byte C++
    // bool would make libdbus read past it.
    const dbus_bool_t with_callbacks = callbacks ? TRUE : FALSE;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT16, &handle);
    append_bytes(&iter, uuid16(type));
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &none);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &none);
    append_bytes(&iter, value);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_BOOLEAN, &with_callbacks);
    if (!call_daemon(std::move(call))) return false;
    say("AddAttribute 0x%04X type 0x%04X%s", handle, type, callbacks ? ", with callbacks" : "");
    return true;
}

// Each step needs what an earlier one found: the adapter path for every plug-in call, then the
// free handles for the attributes and the SDP record. It stops at the first failure with one line
// printed and undoes nothing, since main then ends the program.
bool set_up() {
    MessagePtr find(
        dbus_message_new_method_call("org.bluez", "/", "org.bluez.Manager", "DefaultAdapter"));
    MessagePtr adapter = call_daemon(std::move(find));
    // Will point into the adapter message, not to a copy. It stays usable to the end of the
    // function because that message lives as long; app.adapter keeps its own copy for later.
    const char* path = nullptr;
    if (!adapter) return false;
    if (!dbus_message_get_args(adapter.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                               DBUS_TYPE_INVALID)) {
        fail("DefaultAdapter answered without an object path");
        return false;
    }
    app.adapter = path;

    MessagePtr reg = vexa_call("Register");
    const char* agent = kAgentPath;
    dbus_message_append_args(reg.get(), DBUS_TYPE_OBJECT_PATH, &agent, DBUS_TYPE_INVALID);
    if (!call_daemon(std::move(reg))) return false;
    say("Register %s on %s: done", kAgentPath, path);

    MessagePtr free_run = vexa_call("FindAvailable");
    DBusMessageIter iter;
    dbus_message_iter_init_append(free_run.get(), &iter);
    append_bytes(&iter, uuid16(0x180F));
    // One handle each for the service declaration, the characteristic declaration, the level and
    // the client configuration.
    const uint16_t count = 4;
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT16, &count);
    MessagePtr found = call_daemon(std::move(free_run));
    if (!found) return false;
    // A handle of 0 is not valid in ATT, so that answer counts as "nothing free", just like a
    // reply of the wrong type.
    if (!dbus_message_get_args(found.get(), nullptr, DBUS_TYPE_UINT16, &app.service,
                               DBUS_TYPE_INVALID) ||
        app.service == 0) {
        fail("FindAvailable: no 4 free handles");
        return false;
    }
    say("FindAvailable for 4 handles: 0x%04X", app.service);
    // The characteristic declaration takes service + 1. With a service at 0x0010, it is at 0x0011,
    // the level at 0x0012 and the client configuration at 0x0013.
    app.level_handle = app.service + 2;
    // The declaration's value is the properties, the level's handle and the type 0x2A19, low bytes
    // first. 0x3A is 0x02 + 0x08 + 0x10 + 0x20, so for a level at 0x0012 the bytes are 3A 12 00 19
    // 2A. Only the level asks for callbacks, and the || chain stops at the first attribute that
    // fails.
    app.ccc_handle = app.service + 3;
    // Characteristic properties: read 0x02, write 0x08, notify 0x10, indicate 0x20.
    if (!add_attribute(app.service, 0x2800, uuid16(0x180F), false) ||
        !add_attribute(app.service + 1, 0x2803,
                       {0x3A, static_cast<uint8_t>(app.level_handle & 0xFF),
                        static_cast<uint8_t>(app.level_handle >> 8), 0x19, 0x2A},
                       false) ||
        !add_attribute(app.level_handle, 0x2A19, {app.level}, true) ||
        !add_attribute(app.ccc_handle, 0x2902, {0x00, 0x00}, false)) {
        return false;
    }

    MessagePtr sdp = vexa_call("RegisterSDPRecord");
    const char* name = "Demo battery service";
    dbus_message_append_args(sdp.get(), DBUS_TYPE_UINT16, &app.service, DBUS_TYPE_STRING, &name,
                             DBUS_TYPE_INVALID);
    MessagePtr record = call_daemon(std::move(sdp));
    uint32_t handle = 0;
    if (!record) return false;
    if (!dbus_message_get_args(record.get(), nullptr, DBUS_TYPE_UINT32, &handle,
                               DBUS_TYPE_INVALID)) {
        fail("RegisterSDPRecord answered without a record handle");
        return false;
    }
    say("RegisterSDPRecord \"%s\": record 0x%X", name, handle);
    // Printed only when every step has succeeded, so whoever drives the program can wait for this
    // line before using the service.
    say("ready: battery level at 0x%04X, its client configuration at 0x%04X", app.level_handle,
        app.ccc_handle);
    return true;
}

// ---- The agent ------------------------------------------------------------------------------

DBusHandlerResult on_agent_call(DBusConnection* conn, DBusMessage* call, void*) {
    // Anything not meant for the agent is left to libdbus, which answers an unhandled method call
    // with an error.
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(call, kAgent)) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Set by libdbus to text inside the call message: it must not be freed, nor kept after the
    // handler returns.
    const char* device = nullptr;
    uint16_t handle = 0;
    // Made before the method is known. If no branch matches, the MessagePtr frees it unsent.
    MessagePtr reply(dbus_message_new_method_return(call));
    // The arguments are part of the condition, so a ReadCB with the wrong types falls through to
    // "not handled" and gets an error instead of a made-up level. The branches below do answer
    // such calls, using their default values.
    if (dbus_message_is_method_call(call, kAgent, "ReadCB") &&
        dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT16,
                              &handle, DBUS_TYPE_INVALID)) {
        std::vector<uint8_t> value{app.level};
        const uint8_t* data = value.data();
        const uint8_t status = 0;
        dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, 1,
                                 DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
        say("ReadCB from %s for 0x%04X: level %u%%", device, handle, app.level);
        // Lowered after the value went into the reply: the first read gets 100, the next 99. The
        // test keeps 0 from wrapping around to 255.
        if (app.level > 0) --app.level;
    } else if (dbus_message_is_method_call(call, kAgent, "WriteCB")) {
        // Stay null and 0 if the arguments don't parse, and the length test then refuses the write
        // before data[0] is touched. A single byte 0x32 sets the level to 50; 0x65, which is 101,
        // is answered with 0x80.
        const uint8_t* data = nullptr;
        int length = 0;
        dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT16,
                              &handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, &length,
                              DBUS_TYPE_INVALID);
        // One byte up to 100 is a level; anything else gets the first application error.
        const bool valid = device != nullptr && length == 1 && data[0] <= 100;
        const uint8_t status = valid ? 0x00 : 0x80;
        if (valid) app.level = data[0];
        dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
        say("WriteCB from %s for 0x%04X: %d byte(s)%s, status 0x%02X", device ? device : "?",
            handle, length, valid ? ", level set" : ", refused", status);
    } else if (dbus_message_is_method_call(call, kAgent, "IndicationResult")) {
        // The number given to the "indicate" command, which lets the caller match a result to its
        // indication.
        uint32_t user_value = 0;
        uint8_t status = 0;
        dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32,
                              &user_value, DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
        say("IndicationResult from %s: caller's value %u, status 0x%02X", device ? device : "?",
            user_value, status);
    } else if (dbus_message_is_method_call(call, kAgent, "TxPower")) {
        uint8_t level = 0;
        dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_BYTE, &level,
                              DBUS_TYPE_INVALID);
        // D-Bus bytes are unsigned while the power is signed, so the byte is reinterpreted: 0xFC
        // prints as -4.
        say("TxPower of %s: %d dBm", device ? device : "?", static_cast<int8_t>(level));
    } else {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Only queues the reply; the main loop writes it out. libdbus takes its own reference, so the
    // MessagePtr may drop its one on return.
    dbus_connection_send(conn, reply.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// ---- Commands -------------------------------------------------------------------------------

void push(bool indication, const std::string& address, uint32_t user_value) {
    // The two methods differ only in the trailing 32-bit value, which goes with an indication
    // alone. For a notification user_value is ignored.
    MessagePtr call = vexa_call(indication ? "SendIndication" : "SendNotification");
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    // The address is passed on as typed. A malformed one comes back as an error reply, which
    // call_daemon prints.
    const char* text = address.c_str();
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT16, &app.level_handle);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT16, &app.ccc_handle);
    // Sends the current level without lowering it; only a remote read does that.
    append_bytes(&iter, {app.level});
    if (indication) dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &user_value);
    MessagePtr reply = call_daemon(std::move(call));
    // A count of 0 is still reported as a successful send, because the call itself was accepted.
    uint32_t sent = 0;
    if (reply &&
        dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UINT32, &sent, DBUS_TYPE_INVALID)) {
        say("%s of level %u%% to %s: sent to %u peer(s)",
            indication ? "SendIndication" : "SendNotification", app.level, address.c_str(), sent);
    }
}

// False on "quit". A line that is not a command is reported and skipped.
bool run_command(const std::string& line) {
    // libdbus would abort on an address that is not UTF-8 text; the line is printed too.
    if (!dbus_validate_utf8(line.c_str(), nullptr) || line.find('\0') != std::string::npos) {
        fail("a command line that is not text, skipped");
        return true;
    }
    // Words that are missing leave their strings empty, and the branches below use that to count
    // arguments. extra exists only to notice a word too many after VALUE.
    std::istringstream words(line);
    std::string command, address, value, extra;
    words >> command >> address >> value >> extra;
    // Blank lines, including those with only spaces, are skipped without a message.
    if (command.empty()) return true;
    if (command == "quit" && address.empty()) return false;
    if (command == "notify" && !address.empty() && value.empty()) {
        push(false, address, 0);
    } else if (command == "indicate" && !address.empty() && !value.empty() && extra.empty()) {
        // Gives no value for text outside the range of uint32_t, such as -1 or 4294967296, so
        // nothing is sent with a wrapped number.
        auto user_value = addons::cli::parse_number<uint32_t>(value);
        if (!user_value) {
            fail("indicate: VALUE %s is not a number from 0 to 4294967295", value.c_str());
            return true;
        }
        push(true, address, *user_value);
    } else if (command == "notify" || command == "indicate" || command == "quit") {
        // Reached by a known command with the wrong number of words. "quit now" therefore gets
        // this line and does not end the program.
        fail("%s: wants %s", command.c_str(),
             command == "notify"     ? "ADDRESS"
             : command == "indicate" ? "ADDRESS VALUE"
                                     : "nothing");
    } else {
        fail("unknown command %s (notify ADDRESS, indicate ADDRESS VALUE, quit)", command.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any contact with the bus, so help, version and usage errors work on a machine
    // without one.
    if (auto status = addons::cli::answer_help_or_version(argc, argv, "vexa_demo_app", kUsage)) {
        return *status;
    }
    if (argc > 1) return addons::cli::refuse_argument("vexa_demo_app", argv[1], kUsage);
    ScopedError error;
    app.conn.reset(dbus_bus_get(DBUS_BUS_SYSTEM, error.get()));
    if (!app.conn) {
        fail("cannot reach the system bus: %s", error.message());
        return 1;
    }
    // The bus going away ends the loop below, not the process from inside libdbus.
    dbus_connection_set_exit_on_disconnect(app.conn.get(), FALSE);
    static const DBusObjectPathVTable vtable = {nullptr, on_agent_call, nullptr,
                                                nullptr, nullptr,       nullptr};
    // Done before set_up tells the plug-in about this path, so the handler exists by the time the
    // plug-in can call it.
    if (!dbus_connection_register_object_path(app.conn.get(), kAgentPath, &vtable, nullptr)) {
        fail("cannot serve the agent at %s", kAgentPath);
        return 1;
    }
    if (!set_up()) return 1;

    // Holds input that has no newline yet, from one read to the next. Only complete lines are run;
    // a last one without its newline is dropped at the end of the input.
    std::string pending;
    for (;;) {
        // Waits up to 50 ms for bus traffic and dispatches at most one message. This is also what
        // paces the loop and bounds how long a typed command waits when the bus is idle. False
        // means that the connection is gone.
        if (!dbus_connection_read_write_dispatch(app.conn.get(), 50)) {
            fail("the bus closed the connection");
            return 1;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A timeout of 0 only looks, so waiting for input never delays the agent's replies. A
        // closed pipe also counts as ready, and read then reports the end of the input.
        if (poll(&input, 1, 0) != 1) continue;
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fail("cannot read standard input: %s", std::strerror(errno));
            return 1;
        }
        if (got == 0) return 0;
        pending.append(buffer, static_cast<size_t>(got));
        // One read may bring several lines or a part of one: from "notify A\nqui" the first line
        // runs and "qui" waits for the rest. The line is taken out of pending before it runs.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // On "quit" the lines already read after it are discarded.
            if (!run_command(line)) return 0;
        }
    }
}
