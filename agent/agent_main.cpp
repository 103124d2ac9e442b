// agent: answers the Bluetooth daemon's pairing requests with an answer given on the command
// line (agent mode), or asks the daemon to pair with one device (pairing mode).
//
// One thread: the work happens in the D-Bus dispatch of the main loop; the signal handler and
// the pending-call callback only set their flags, which the loop reads before every dispatch.
#include <dbus/dbus.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agent_methods.h"
#include "agent_state.h"
#include "call_timeouts.h"
#include "command_line.h"
#include "dbus_ptr.h"

namespace {

using agent::AgentState;
using agent::ConnectionPtr;
using agent::MessagePtr;
using agent::PendingCallPtr;
using agent::ScopedError;

constexpr const char kManagerInterface[] = "org.bluez.Manager";
constexpr const char kAdapterInterface[] = "org.bluez.Adapter";
constexpr int kDispatchTimeoutMs = 500;

// The flag of the program's state that the signal handler sets: a handler gets no user data, so
// main points this at its state before it installs the handler.
volatile sig_atomic_t* g_signaled = nullptr;

void on_signal(int) {
    *g_signaled = 1;
}

// `data` is the program's AgentState.
void on_pairing_reply(DBusPendingCall*, void* data) {
    AgentState& state = *static_cast<AgentState*>(data);
    state.pairing_replied = 1;
    state.terminate = 1;
}

// The exit status of a pairing whose reply arrived: 1 (the error's name and message on standard
// error) for an error reply, else 0.
int pairing_outcome(DBusPendingCall* pending, const std::string& device) {
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
    if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_ERROR) return 0;
    ScopedError error;
    dbus_set_error_from_message(error.get(), reply.get());
    const char* name = dbus_message_get_error_name(reply.get());
    const char* message = error.get()->message;
    std::fprintf(stderr, "Can't pair with %s: %s: %s\n", device.c_str(), name ? name : "",
                 message ? message : "");
    return 1;
}

MessagePtr new_call(const char* path, const char* interface, const char* member) {
    MessagePtr call(dbus_message_new_method_call(agent::kDaemonName, path, interface, member));
    if (!call) std::fprintf(stderr, "Can't allocate new method call\n");
    return call;
}

// The adapter's object path from DefaultAdapter or find_adapter; empty on failure (reported).
// The reply's sender is the daemon's unique name at this moment.
std::string find_adapter(DBusConnection* connection, const char* adapter, std::string* sender) {
    MessagePtr call = new_call("/", kManagerInterface, adapter ? "FindAdapter" : "DefaultAdapter");
    if (!call) return "";
    if (adapter) {
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &adapter, DBUS_TYPE_INVALID);
    }
    ScopedError error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(
        connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) {
        if (adapter) {
            std::fprintf(stderr, "Can't find adapter %s\n", adapter);
        } else {
            std::fprintf(stderr, "Can't get default adapter\n");
        }
        error.print_and_free();
        return "";
    }
    const char* path = nullptr;
    if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_OBJECT_PATH, &path,
                               DBUS_TYPE_INVALID)) {
        std::fprintf(stderr, "Can't get reply arguments\n");
        error.print_and_free();
        return "";
    }
    std::string adapter_path = path;
    if (const char* from = dbus_message_get_sender(reply.get())) *sender = from;
    reply.reset();
    dbus_connection_flush(connection);
    return adapter_path;
}

// Asks the bus who owns the daemon's name now (after the match rule is in place, so that no
// change of owner goes unseen). Empty if nobody does.
std::string current_daemon_owner(DBusConnection* connection, const AgentState& state) {
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetNameOwner"));
    if (!call) return state.daemon_owner;
    const char* name = agent::kDaemonName;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    ScopedError error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(
        connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    const char* owner = nullptr;
    if (!reply ||
        !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        return "";
    }
    return owner;
}

// Pairing mode: sends CreatePairedDevice without waiting; the reply only sets the flags. The
// pending call, or null (reported) if the call cannot be built or sent.
PendingCallPtr start_pairing(DBusConnection* connection, const std::string& adapter_path,
                             const agent::CommandLine& options, AgentState& state) {
    MessagePtr call = new_call(adapter_path.c_str(), kAdapterInterface, "CreatePairedDevice");
    if (!call) return nullptr;
    const char* device = options.device->c_str();
    const char* agent_path = options.agent_path.c_str();
    const char* capability = options.capability;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &device, DBUS_TYPE_OBJECT_PATH,
                             &agent_path, DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
    // The daemon releases the temporary agent before it answers the pairing call: the program
    // must outlive that Release.
    state.exit_on_release = 0;
    DBusPendingCall* raw = nullptr;
    bool sent =
        dbus_connection_send_with_reply(connection, call.get(), &raw, DBUS_TIMEOUT_USE_DEFAULT);
    PendingCallPtr pending(raw);
    if (pending) dbus_pending_call_set_notify(pending.get(), on_pairing_reply, &state, nullptr);
    call.reset();
    if (!sent) {
        std::fprintf(stderr, "Not enough memory for message send\n");
        return nullptr;
    }
    return pending;
}

// Agent mode: register_agent, waiting for the answer. False (reported) on failure.
bool register_agent(DBusConnection* connection, const std::string& adapter_path,
                    const agent::CommandLine& options) {
    MessagePtr call = new_call(adapter_path.c_str(), kAdapterInterface, "RegisterAgent");
    if (!call) return false;
    const char* agent_path = options.agent_path.c_str();
    const char* capability = options.capability;
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING,
                             &capability, DBUS_TYPE_INVALID);
    ScopedError error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(
        connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) {
        std::fprintf(stderr, "Can't register agent\n");
        error.print_and_free();
        return false;
    }
    return true;
}

void unregister_agent(DBusConnection* connection, const std::string& adapter_path,
                      const std::string& agent_path) {
    MessagePtr call = new_call(adapter_path.c_str(), kAdapterInterface, "UnregisterAgent");
    if (!call) return;
    const char* path = agent_path.c_str();
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    ScopedError error;
    MessagePtr reply(dbus_connection_send_with_reply_and_block(
        connection, call.get(), DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    if (!reply) {
        std::fprintf(stderr, "Can't unregister agent\n");
        error.print_and_free();
        return;
    }
    reply.reset();
    dbus_connection_flush(connection);
    dbus_connection_unregister_object_path(connection, agent_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Progress lines are read as they happen, often through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    agent::CommandLine options;
    int status = agent::parse_command_line(argc, argv, &options);
    if (status >= 0) return status;
    // Static: the signal handler may still write its flag while the process ends.
    static AgentState state;
    state.passkey = options.passkey;
    state.has_passkey = true;
    state.delay = options.delay;
    state.reject = options.reject ? 1 : 0;

    ConnectionPtr connection(dbus_bus_get(DBUS_BUS_SYSTEM, nullptr));
    if (!connection) {
        std::fprintf(stderr, "Can't get on system bus");
        return 1;
    }
    // A closed connection ends the main loop (and the program, normally) instead of libdbus
    // ending the process from inside the dispatch.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // Without this the pairing call's default time-out would never end a pairing that the
    // daemon leaves unanswered.
    agent::watch_call_timeouts(connection.get());

    std::string adapter_path = find_adapter(connection.get(), options.adapter, &state.daemon_owner);
    if (adapter_path.empty()) return 1;

    if (!dbus_connection_register_object_path(connection.get(), options.agent_path.c_str(),
                                              &agent::kAgentObject, &state)) {
        std::fprintf(stderr, "Can't register object path for agent\n");
        return 1;
    }

    PendingCallPtr pairing;
    if (options.device) {
        pairing = start_pairing(connection.get(), adapter_path, options, state);
        if (!pairing) return 1;
    } else {
        if (!register_agent(connection.get(), adapter_path, options)) return 1;
    }

    dbus_connection_flush(connection.get());
    if (!dbus_connection_add_filter(connection.get(), agent::name_owner_filter, &state, nullptr)) {
        std::fprintf(stderr, "Can't add signal filter");
    }
    char match[128];
    std::snprintf(match, sizeof match, "interface=%s,member=NameOwnerChanged,arg0=%s",
                  agent::kBusDriver, agent::kDaemonName);
    dbus_bus_add_match(connection.get(), match, nullptr);
    state.daemon_owner = current_daemon_owner(connection.get(), state);

    g_signaled = &state.signaled;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    while (!state.signaled && !state.terminate) {
        if (!dbus_connection_read_write_dispatch(connection.get(), kDispatchTimeoutMs)) break;
        agent::handle_due_timeouts();
    }

    if (!state.terminate && !options.device) {
        unregister_agent(connection.get(), adapter_path, options.agent_path);
    }
    // Every end is a success but a pairing that the daemon (or the call's time-out) refused.
    if (pairing && state.pairing_replied) return pairing_outcome(pairing.get(), *options.device);
    return 0;
}
