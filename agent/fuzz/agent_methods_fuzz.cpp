// Fuzz target for the agent's method handlers and its bus filter. Each input is one run of the
// program: the state its command line would set (passkey, reject, agent or pairing mode, the
// daemon's unique name), then up to eight messages built from the input (type, sender, path,
// interface, member, signature and arguments, fitting the agent's methods or not). Each message
// is delivered over a real libdbus connection to the agent object registered with the program's
// own table and filter, and dispatched as the program's main loop dispatches. After each one the
// replies and the state are checked against what the agent promises:
// - every method call gets at most one reply, exactly one when it expects one;
// - an agent call from anyone but the daemon gets the access-denied error, nothing else;
// - from the daemon, each member gets its reply (the passkey, its number, an empty return), the
//   Rejected error when rejecting, or, for arguments that do not fit, libdbus's unknown-method
//   error; Cancel and Release always get an empty return;
// - nothing else the agent receives is answered with a return, and the passkey leaves the program
//   in no other reply;
// - the command-line state never changes; the daemon's name follows only the bus driver's
//   NameOwnerChanged for it; the terminate flag rises only for a Release from the daemon outside
//   pairing mode or for the daemon leaving the bus (and then the run ends, as the program would).
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_methods.h"
#include "agent_state.h"
#include "call_timeouts.h"
#include "dbus_handles.h"
#include "dbus_peer_pair.h"
#include "fuzz_dbus_arguments.h"
#include "fuzz_input.h"

namespace {

using addons::MessagePtr;
using addons::testing::DbusPeerPair;
using addons::testing::FuzzInput;
using addons::testing::FuzzWords;

constexpr const char kAgentPath[] = "/org/bluez/agent_fuzz";
constexpr const char kDaemonOwner[] = ":1.1";
constexpr int kMaxMessages = 8;

const char* const kMembers[] = {"RequestPinCode", "RequestPasskey", "RequestConfirmation",
                                "Authorize",      "Cancel",         "Release"};
enum Member { kPinCode, kPasskey, kConfirmation, kAuthorize, kCancel, kRelease, kNoMember };

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

// The program's state, as main holds it and hands it to the agent object and the filter.
agent::AgentState program_state;

// Where the whole program's messages arrive: the agent object and the filter, as main sets them.
DbusPeerPair& peers() {
    static std::unique_ptr<DbusPeerPair> pair = [] {
        std::unique_ptr<DbusPeerPair> opened = DbusPeerPair::open();
        CHECK(opened);
        DBusConnection* agent = opened->served();
        CHECK(dbus_connection_register_object_path(agent, kAgentPath, &agent::kAgentObject,
                                                   &program_state));
        CHECK(dbus_connection_add_filter(agent, agent::name_owner_filter, &program_state, nullptr));
        CHECK(agent::watch_call_timeouts(agent));
        return opened;
    }();
    return *pair;
}

// One round of the program's main loop.
void serve_once() {
    dbus_connection_read_write_dispatch(peers().served(), 0);
    agent::handle_due_timeouts();
}

std::string pick(FuzzInput& input, const std::vector<std::string>& choices,
                 dbus_bool_t (*valid)(const char*, DBusError*), const std::string& fallback) {
    const size_t choice = input.choose(choices.size() + 1);
    if (choice < choices.size()) return choices[choice];
    std::string text = input.text();
    return valid(text.c_str(), nullptr) && text.size() == std::strlen(text.c_str()) ? text
                                                                                    : fallback;
}

// The parts of a message the expectations depend on.
struct Sent {
    int type = DBUS_MESSAGE_TYPE_METHOD_CALL;
    std::string sender;  // "" for none
    std::string path;
    std::string interface;  // "" for none
    std::string member;
    std::string signature;
    bool no_reply = false;
};

MessagePtr build_message(FuzzInput& input, Sent& sent) {
    sent.type = input.choose(4) == 0 ? DBUS_MESSAGE_TYPE_SIGNAL : DBUS_MESSAGE_TYPE_METHOD_CALL;
    sent.sender = pick(input, {kDaemonOwner, ":1.2", agent::kBusDriver, "", agent::kDaemonName},
                       dbus_validate_bus_name, "");
    sent.path = pick(input, {kAgentPath, "/", "/org/bluez"}, dbus_validate_path, kAgentPath);
    sent.interface =
        pick(input, {agent::kAgentInterface, agent::kBusDriver, "", DBUS_INTERFACE_PEER},
             dbus_validate_interface, "");
    std::vector<std::string> members(std::begin(kMembers), std::end(kMembers));
    members.insert(members.end(), {"NameOwnerChanged", "Ping", "Introspect"});
    sent.member = pick(input, members, dbus_validate_member, kMembers[0]);
    sent.signature = addons::testing::fuzz_signature(
        input, {"", "o", "ou", "os", "oo", "s", "u", "sss", "ous", "ss", "v", "a{sv}"});
    sent.no_reply = input.choose(8) == 0;

    MessagePtr message;
    if (sent.type == DBUS_MESSAGE_TYPE_SIGNAL) {
        if (sent.interface.empty()) sent.interface = agent::kBusDriver;  // a signal needs one
        message.reset(dbus_message_new_signal(sent.path.c_str(), sent.interface.c_str(),
                                              sent.member.c_str()));
    } else {
        message.reset(dbus_message_new_method_call(
            nullptr, sent.path.c_str(), sent.interface.empty() ? nullptr : sent.interface.c_str(),
            sent.member.c_str()));
    }
    if (!message) return nullptr;
    if (!sent.sender.empty() && !dbus_message_set_sender(message.get(), sent.sender.c_str())) {
        return nullptr;
    }
    dbus_message_set_no_reply(message.get(), sent.no_reply);
    static const FuzzWords words{
        {agent::kDaemonName, "", kDaemonOwner, ":1.2", agent::kBusDriver, "0000"},
        {"/org/bluez/hci0/dev_00_11_22_33_44_55", kAgentPath, "/"}};
    if (!addons::testing::append_fuzz_arguments(message.get(), sent.signature, input, words)) {
        return nullptr;
    }
    return message;
}

// A method call without an interface matches a handler's member of any interface (libdbus).
bool interface_matches(const Sent& sent, const char* interface) {
    return sent.interface.empty() || sent.interface == interface;
}

Member agent_member(const Sent& sent) {
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL || sent.path != kAgentPath ||
        !interface_matches(sent, agent::kAgentInterface)) {
        return kNoMember;
    }
    for (int m = 0; m < kNoMember; ++m) {
        if (sent.member == kMembers[m]) return static_cast<Member>(m);
    }
    return kNoMember;
}

// libdbus itself answers the peer interface on every path (even a signal of it), and
// introspection on the paths of its object tree.
bool answered_by_libdbus(const Sent& sent) {
    if (sent.interface == DBUS_INTERFACE_PEER) return true;
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    if (interface_matches(sent, DBUS_INTERFACE_INTROSPECTABLE) && sent.member == "Introspect") {
        return true;
    }
    return sent.interface.empty() && (sent.member == "Ping" || sent.member == "GetMachineId");
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool is_error(DBusMessage* reply, const char* name) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
           dbus_message_is_error(reply, name);
}

bool is_not_handled(DBusMessage* reply) {
    return is_error(reply, DBUS_ERROR_UNKNOWN_METHOD) ||
           is_error(reply, DBUS_ERROR_UNKNOWN_OBJECT) ||
           is_error(reply, DBUS_ERROR_UNKNOWN_INTERFACE);
}

bool is_return(DBusMessage* reply, const char* signature) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
           dbus_message_has_signature(reply, signature);
}

// The passkey number the phone's strtoul(text, 10) gives, its unsigned long being 32 bits wide:
// digit by digit, saturating at 4294967295, a minus sign negating within 32 bits.
dbus_uint32_t phone_passkey_number(const std::string& text) {
    const std::string blanks = " \t\n\v\f\r";  // isspace in the C locale
    size_t i = 0;
    while (i < text.size() && blanks.find(text[i]) != std::string::npos) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        digits = true;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    if (!digits) return 0;
    const auto number = static_cast<dbus_uint32_t>(value);
    return negative ? static_cast<dbus_uint32_t>(0u - number) : number;
}

// The agent's answer to one of its members from the daemon.
void check_daemon_reply(Member member, const Sent& sent, DBusMessage* reply,
                        const agent::AgentState& state) {
    static const char* const kArguments[] = {"o", "o", "ou", "os", "", ""};
    if (!starts_with(sent.signature, kArguments[member])) {
        CHECK(is_not_handled(reply));
        return;
    }
    if (state.reject && member <= kAuthorize) {
        CHECK(is_error(reply, "org.bluez.Error.Rejected"));
        return;
    }
    switch (member) {
    case kPinCode: {
        const char* text = nullptr;
        CHECK(is_return(reply, "s"));
        CHECK(dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
        CHECK(state.passkey == text);
        break;
    }
    case kPasskey: {
        dbus_uint32_t number = 0;
        CHECK(is_return(reply, "u"));
        CHECK(dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID));
        CHECK(number == phone_passkey_number(state.passkey));
        break;
    }
    default: CHECK(is_return(reply, "")); break;
    }
}

// Whether a reply carries the passkey text as one of its arguments (error replies carry their
// message so).
bool carries_passkey(DBusMessage* reply, const std::string& passkey) {
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter)) return false;
    do {
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&iter, &text);
            if (passkey == text) return true;
        }
    } while (dbus_message_iter_next(&iter));
    return false;
}

// What the bus filter makes of the message: the daemon's new owner, if it names one.
bool name_owner_change(DBusMessage* message, const Sent& sent, std::string* new_owner) {
    if (sent.type != DBUS_MESSAGE_TYPE_SIGNAL || sent.interface != agent::kBusDriver ||
        sent.member != "NameOwnerChanged" || sent.sender != agent::kBusDriver) {
        return false;
    }
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* owner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, agent::kDaemonName) != 0) {
        return false;
    }
    *new_owner = owner;
    return true;
}

// Delivers one message and checks the outcome; false when the program would have ended.
bool deliver_and_check(FuzzInput& input) {
    Sent sent;
    MessagePtr message = build_message(input, sent);
    if (!message) return true;
    const agent::AgentState before = program_state;

    bool complete = false;
    std::vector<MessagePtr> replies = peers().exchange(message.get(), serve_once, &complete);
    CHECK(complete);
    const dbus_uint32_t serial = dbus_message_get_serial(message.get());
    for (const auto& reply : replies) CHECK(dbus_message_get_reply_serial(reply.get()) == serial);

    const Member member = agent_member(sent);
    const bool from_daemon = !sent.sender.empty() && sent.sender == before.daemon_owner;
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        CHECK(replies.size() <= (answered_by_libdbus(sent) ? 1u : 0u));
    } else {
        CHECK(replies.size() <= 1);
        if (!sent.no_reply) CHECK(replies.size() == 1);
    }
    for (const auto& reply : replies) {
        if (member != kNoMember && !from_daemon) {
            CHECK(is_error(reply.get(), DBUS_ERROR_ACCESS_DENIED));
        } else if (member != kNoMember) {
            check_daemon_reply(member, sent, reply.get(), before);
        } else if (!answered_by_libdbus(sent)) {
            CHECK(is_not_handled(reply.get()));
        }
        if ((member != kPinCode || !from_daemon) && !answered_by_libdbus(sent) &&
            !before.passkey.empty()) {
            CHECK(!carries_passkey(reply.get(), before.passkey));
        }
    }

    const agent::AgentState& after = program_state;
    CHECK(after.passkey == before.passkey && after.has_passkey == before.has_passkey);
    CHECK(after.delay == before.delay && after.reject == before.reject);
    CHECK(after.exit_on_release == before.exit_on_release && after.signaled == before.signaled);
    std::string new_owner;
    const bool owner_changes = name_owner_change(message.get(), sent, &new_owner);
    CHECK(after.daemon_owner == (owner_changes ? new_owner : before.daemon_owner));
    const bool released = member == kRelease && from_daemon && before.exit_on_release;
    const bool daemon_left = owner_changes && new_owner.empty();
    CHECK(after.terminate == (before.terminate || released || daemon_left ? 1 : 0));

    CHECK(dbus_connection_get_is_connected(peers().served()));
    void* data = nullptr;
    CHECK(dbus_connection_get_object_path_data(peers().served(), kAgentPath, &data));
    return !after.terminate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t setup = input.byte();
    agent::AgentState& state = program_state;
    state = agent::AgentState{};
    // What the command line gives: a passkey that travels in a D-Bus string, no delay (it would
    // only sleep), reject or not, agent or pairing mode; and whether the daemon's name is known.
    std::string passkey = input.text(32);
    if (passkey.find('\0') != std::string::npos || !dbus_validate_utf8(passkey.c_str(), nullptr)) {
        passkey = "1234";
    }
    state.passkey = passkey;
    state.has_passkey = true;
    state.reject = setup & 1;
    state.exit_on_release = (setup & 2) ? 0 : 1;
    if (!(setup & 4)) state.daemon_owner = kDaemonOwner;

    for (int i = 0; i < kMaxMessages && !input.empty(); ++i) {
        if (!deliver_and_check(input)) break;
    }
    return 0;
}
