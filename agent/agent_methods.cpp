/*
 * Answers method calls made on the agent's object with what AgentState holds, and keeps track of
 * which bus connection is the daemon. libdbus enters through agent_message, which looks the member
 * up in kMethods, checks the caller with from_daemon and runs one handler. name_owner_filter
 * writes the daemon_owner that this check compares with. The returned code steers libdbus: "need
 * memory" brings the same message back, so a handler starts again from its top, and "not yet
 * handled" leaves a call to libdbus, which answers it with an error. Everything runs inside the
 * dispatch on the main loop's thread, so the state needs no lock.
 */
#include "agent_methods.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent_state.h"
#include "dbus_ptr.h"

namespace agent {

namespace {

// The agent's requests carry the answer the user gave in advance: only the daemon may ask.
bool from_daemon(const AgentState& state, DBusMessage* message) {
    const char* sender = dbus_message_get_sender(message);
    // While no owner is known nobody passes. The comparison is with a unique name such as ":1.42",
    // which the bus itself stamps on a message, not with the well-known name.
    return sender && !state.daemon_owner.empty() && state.daemon_owner == sender;
}

// strtoul(text, nullptr, 10) as the phone computes it, with a 32-bit unsigned long: a number
// beyond 32 bits saturates at 4294967295 and a negative one wraps within 32 bits. Cast from a
// 64-bit strtoul, a large passkey would wrap instead (4294967296 became 0).
dbus_uint32_t phone_strtoul(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The sign is taken off here and applied by hand at the end, so that the range check below
    // sees the bare magnitude.
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // strtoull on its own would take a second sign, which strtoul after this one does not.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise pass for a new one.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(p, nullptr, 10);
    // Checked before the sign is applied: "-4294967296" gives 4294967295 too, not 0.
    if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
    const auto value = static_cast<dbus_uint32_t>(magnitude);
    // Unsigned subtraction wraps modulo 2^32: "-1" gives 4294967295 and "-5" gives 4294967291.
    return negative ? static_cast<dbus_uint32_t>(0u - value) : value;
}

DBusHandlerResult no_reply_message() {
    std::fprintf(stderr, "Can't create reply message\n");
    return DBUS_HANDLER_RESULT_NEED_MEMORY;
}

// Sends the reply (no serial wanted), flushes, and reports the call handled. A reply libdbus
// has no memory to queue is not sent: need memory, so that libdbus hands the call over again
// once memory is back, instead of the daemon waiting for an answer that never comes.
DBusHandlerResult send_reply(DBusConnection* connection, MessagePtr reply) {
    if (!dbus_connection_send(connection, reply.get(), nullptr)) {
        std::fprintf(stderr, "Can't send reply message\n");
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    // Writes the queue out now. After Release the main loop may stop as soon as this dispatch
    // returns, and a reply still queued could be lost with the process.
    dbus_connection_flush(connection);
    // "Handled" also keeps libdbus from adding an unknown-method error of its own to the reply
    // already sent.
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult reply_error(DBusConnection* connection, DBusMessage* message, const char* name,
                              const char* text) {
    MessagePtr reply(dbus_message_new_error(message, name, text));
    if (!reply) return no_reply_message();
    return send_reply(connection, std::move(reply));
}

// Sleeps inside the dispatch, so the whole program waits: a Cancel that arrives meanwhile is read
// after the answer has gone out. SIGTERM or SIGINT cuts the sleep short; the answer is still sent,
// and the main loop ends afterwards.
void delay_answer(const AgentState& state) {
    if (state.delay) {
        std::printf("Waiting for %d seconds\n", state.delay);
        sleep(static_cast<unsigned>(state.delay));
    }
}

// Replies with the stored passkey as a string, exactly as given: "0012" keeps its zeros, unlike in
// request_passkey.
DBusHandlerResult request_pin_code(DBusConnection* connection, DBusMessage* message,
                                   AgentState& state) {
    const char* device = nullptr;
    if (!state.has_passkey) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                               DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for RequestPinCode method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (state.reject) return reply_error(connection, message, "org.bluez.Error.Rejected", "");
    // Made before the printing and the delay, so that running out of memory here does not cause
    // either to be repeated when the call comes back.
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    std::printf("Pincode request for device %s\n", device);
    delay_answer(state);
    const char* passkey = state.passkey.c_str();
    // A reply without its value would be an answer the daemon cannot read.
    if (!dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &passkey, DBUS_TYPE_INVALID)) {
        return no_reply_message();
    }
    return send_reply(connection, std::move(reply));
}

// Follows the same steps as request_pin_code, but the reply carries a number: "0012" is sent as
// 12, and text that does not start with a number as 0.
DBusHandlerResult request_passkey(DBusConnection* connection, DBusMessage* message,
                                  AgentState& state) {
    const char* device = nullptr;
    if (!state.has_passkey) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                               DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for RequestPasskey method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (state.reject) return reply_error(connection, message, "org.bluez.Error.Rejected", "");
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    std::printf("Passkey request for device %s\n", device);
    delay_answer(state);
    dbus_uint32_t passkey = phone_strtoul(state.passkey.c_str());
    if (!dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &passkey, DBUS_TYPE_INVALID)) {
        return no_reply_message();
    }
    return send_reply(connection, std::move(reply));
}

// The daemon's number is printed, not compared with state.passkey; has_passkey is not consulted
// either. A return without arguments means yes, so state.reject alone decides between yes and no.
DBusHandlerResult request_confirmation(DBusConnection* connection, DBusMessage* message,
                                       AgentState& state) {
    const char* device = nullptr;
    dbus_uint32_t passkey = 0;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32,
                               &passkey, DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for RequestConfirmation method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (state.reject) return reply_error(connection, message, "org.bluez.Error.Rejected", "");
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    std::printf("Confirmation request of %u for device %s\n", passkey, device);
    delay_answer(state);
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult authorize(DBusConnection* connection, DBusMessage* message, AgentState& state) {
    const char* device = nullptr;
    const char* uuid = nullptr;
    // The uuid is fetched because the call's signature has it; the decision does not depend on it.
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING,
                               &uuid, DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for Authorize method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (state.reject) return reply_error(connection, message, "org.bluez.Error.Rejected", "");
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    std::printf("Authorizing request for %s\n", device);
    return send_reply(connection, std::move(reply));
}

// Acknowledges and changes no state: requests are answered within their own dispatch, so none is
// half done when this runs.
DBusHandlerResult cancel(DBusConnection* connection, DBusMessage* message, AgentState&) {
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for passkey Confirm method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::puts("Request canceled");
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult release(DBusConnection* connection, DBusMessage* message, AgentState& state) {
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for Release method");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // After a signal the program is already on its way out, so the release is not reported.
    if (!state.signaled) std::fprintf(stderr, "Agent has been released\n");
    // start_pairing clears exit_on_release, because there the loop has to live on until the
    // pairing reply. Where terminate is set, main also skips unregister_agent, as the daemon has
    // already let go of the agent.
    if (state.exit_on_release) state.terminate = 1;
    MessagePtr reply(dbus_message_new_method_return(message));
    if (!reply) return no_reply_message();
    return send_reply(connection, std::move(reply));
}

using Method = DBusHandlerResult (*)(DBusConnection*, DBusMessage*, AgentState&);

// One row of the dispatch table. A new method needs only its row and a handler of this signature;
// the caller check is made in agent_message before any handler runs.
struct MethodEntry {
    const char* member;
    Method method;
};

// Tested in this order.
constexpr MethodEntry kMethods[] = {
    {"RequestPinCode", request_pin_code},
    {"RequestPasskey", request_passkey},
    {"RequestConfirmation", request_confirmation},
    {"Authorize", authorize},
    {"Cancel", cancel},
    {"Release", release},
};

}  // namespace

// `data` is the AgentState registered with the object path. A member missing from the table falls
// through to "not yet handled" whoever sent it; the caller check applies to the listed ones.
DBusHandlerResult agent_message(DBusConnection* connection, DBusMessage* message, void* data) {
    AgentState& state = *static_cast<AgentState*>(data);
    for (const auto& entry : kMethods) {
        if (!dbus_message_is_method_call(message, kAgentInterface, entry.member)) continue;
        if (!from_daemon(state, message)) {
            // Answered, so the caller does not hang; nothing is printed and nothing of the
            // passkey leaves the program.
            return reply_error(connection, message, DBUS_ERROR_ACCESS_DENIED,
                               "Only the Bluetooth daemon may call the agent");
        }
        return entry.method(connection, message, state);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The first slot, called on unregistering, is null because the state belongs to the program and
// libdbus has nothing to free. The last four are reserved by libdbus.
const DBusObjectPathVTable kAgentObject = {nullptr, agent_message, nullptr,
                                           nullptr, nullptr,       nullptr};

// Filters run before object handlers, and messages are dispatched in order, so a restarted
// daemon's new name is stored before its first call is checked. The signal is returned as "not yet
// handled" even when used, so that other filters still see it.
DBusHandlerResult name_owner_filter(DBusConnection*, DBusMessage* message, void* data) {
    AgentState& state = *static_cast<AgentState*>(data);
    if (!dbus_message_is_signal(message, kBusDriver, "NameOwnerChanged")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Any client can send a signal that looks like the bus driver's; only the driver's counts.
    const char* sender = dbus_message_get_sender(message);
    if (!sender || std::strcmp(sender, kBusDriver) != 0) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Invalid arguments for NameOwnerChanged signal");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (std::strcmp(name, kDaemonName) == 0) {
        try {
            // The copy may allocate. An exception must not leave this function, since its caller
            // is libdbus, which is C code.
            state.daemon_owner = new_owner;
        } catch (const std::bad_alloc&) {
            // Nobody is answered until libdbus hands the signal over again.
            state.daemon_owner.clear();
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        }
        // An empty new owner means the daemon has left the bus: the loop ends, and main skips
        // unregister_agent, which would have nobody to answer it. A change from ":1.5" to ":1.9"
        // only replaces the stored name.
        if (*new_owner == '\0') {
            std::fprintf(stderr, "Agent has been terminated\n");
            state.terminate = 1;
        }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace agent
