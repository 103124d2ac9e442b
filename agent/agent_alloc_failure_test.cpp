// The agent's method handlers and its bus filter with the Nth allocation of the handler's
// dispatch failing, N = 1, 2, ..., until a run completes without a failure: the agent object of
// agent_core on a connection of its own to a private bus, called by a second connection that
// plays the daemon. Only the agent's dispatch of the call is armed (libdbus's share of it
// included); what libdbus hands back after a "need memory" is dispatched again unarmed, as the
// program's main loop would. At every N: no crash, no leak (LeakSanitizer in the ASan build),
// and the daemon gets exactly the answer of a run without failure, never a malformed one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_methods.h"
#include "agent_state.h"
#include "alloc_failure.h"
#include "dbus_handles.h"
#include "private_bus.h"

namespace {

using addons::MessagePtr;
using addons::PrivateConnectionPtr;
using addons::ScopedError;
using addons::testing::alloc_failure_arm;
using addons::testing::alloc_failure_disarm;
using addons::testing::alloc_failure_hit;
using addons::testing::alloc_failure_leaks_found;

constexpr char kAgentPath[] = "/org/bluez/agent_test";
constexpr char kDevice[] = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF";
constexpr size_t kLimit = 2000;

PrivateConnectionPtr Connect(const std::string& address) {
    ScopedError error;
    PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (connection && !dbus_bus_register(connection.get(), error.get())) connection.reset();
    if (connection) dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

// What the daemon got: "" and the value for a method return, else the error name.
struct Answer {
    std::string outcome = "(none)";
    std::string value;
    bool operator==(const Answer& other) const {
        return outcome == other.outcome && value == other.value;
    }
};
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "[" << answer.outcome << "] " << answer.value;
}

Answer Read(DBusMessage* reply) {
    Answer answer;
    if (reply == nullptr) return answer;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        answer.outcome = dbus_message_get_error_name(reply);
        return answer;
    }
    answer.outcome = "";
    answer.value = dbus_message_get_signature(reply);
    DBusMessageIter args;
    if (dbus_message_iter_init(reply, &args)) {
        if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
            const char* text = nullptr;
            dbus_message_iter_get_basic(&args, &text);
            answer.value += std::string(" ") + text;
        } else if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
            dbus_uint32_t number = 0;
            dbus_message_iter_get_basic(&args, &number);
            answer.value += " " + std::to_string(number);
        }
    }
    return answer;
}

class AgentAllocFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = addons::sim::PrivateBus::start().release();
        ASSERT_NE(bus_, nullptr);
        agent_ = Connect(bus_->address()).release();
        daemon_ = Connect(bus_->address()).release();
        ASSERT_TRUE(agent_ && daemon_);
        ASSERT_TRUE(dbus_connection_register_object_path(agent_, kAgentPath, &agent::kAgentObject,
                                                         &state_));
    }
    static void TearDownTestSuite() {
        PrivateConnectionPtr(agent_).reset();
        PrivateConnectionPtr(daemon_).reset();
        delete bus_;
    }

    void SetUp() override {
        state_ = agent::AgentState{};
        state_.passkey = "123456";
        state_.has_passkey = true;
        state_.daemon_owner = dbus_bus_get_unique_name(daemon_);
        // Standard output and error get their buffers before any run.
        std::fprintf(stdout, "%s", "");
        std::fflush(stdout);
    }

    // Sends the call from the daemon, dispatches it on the agent's connection with the nth
    // allocation failing (0: none), then dispatches unarmed whatever libdbus kept for later, and
    // returns what the daemon got. `hit` tells whether the failure happened.
    static Answer Exchange(DBusMessage* call, size_t nth, bool* hit) {
        // Whatever else came in (the bus's signals) goes first: the armed dispatch is the call's.
        dbus_connection_read_write(agent_, 0);
        while (dbus_connection_dispatch(agent_) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        DBusPendingCall* raw = nullptr;
        EXPECT_TRUE(dbus_connection_send_with_reply(daemon_, call, &raw, 5000));
        addons::PendingCallPtr pending(raw);
        dbus_connection_flush(daemon_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (dbus_connection_get_dispatch_status(agent_) != DBUS_DISPATCH_DATA_REMAINS &&
               std::chrono::steady_clock::now() < deadline) {
            dbus_connection_read_write(agent_, 10);
        }
        // libdbus keeps a few freed messages for reuse: held empty, so that the replies the
        // handlers make are allocations that can fail.
        std::vector<MessagePtr> cache_holders;
        for (int i = 0; nth != 0 && i < 8; ++i) {
            cache_holders.emplace_back(dbus_message_new_signal("/", "org.example.Hold", "Cache"));
        }
        if (nth != 0) alloc_failure_arm(nth);
        dbus_connection_dispatch(agent_);
        if (nth != 0) {
            *hit = alloc_failure_hit();
            alloc_failure_disarm();
        }
        // What libdbus put back after a "need memory" is handed over again, as the program's
        // loop does on its next turn.
        while (!dbus_pending_call_get_completed(pending.get()) &&
               std::chrono::steady_clock::now() < deadline) {
            dbus_connection_read_write(agent_, 10);
            while (dbus_connection_dispatch(agent_) == DBUS_DISPATCH_DATA_REMAINS) {
            }
            dbus_connection_read_write(daemon_, 10);
            while (dbus_connection_dispatch(daemon_) == DBUS_DISPATCH_DATA_REMAINS) {
            }
        }
        if (!dbus_pending_call_get_completed(pending.get())) return Answer{};
        MessagePtr reply(dbus_pending_call_steal_reply(pending.get()));
        return Read(reply.get());
    }

    // The sweep of one call: each run answers as the run without failure does.
    static void Sweep(const std::function<MessagePtr()>& build, bool reject = false) {
        state_.reject = reject ? 1 : 0;
        bool unused = false;
        const Answer expected = Exchange(build().get(), 0, &unused);
        ASSERT_NE(expected.outcome, "(none)");
        size_t n = 1;
        for (; n <= kLimit; ++n) {
            bool hit = false;
            state_.terminate = 0;
            const Answer answer = Exchange(build().get(), n, &hit);
            EXPECT_EQ(answer, expected) << "N = " << n;
            EXPECT_FALSE(alloc_failure_leaks_found()) << "N = " << n;
            if (!hit) break;
        }
        EXPECT_LE(n, kLimit);
        std::printf("highest N: %zu\n", n);
    }

    static MessagePtr Call(const char* member) {
        return MessagePtr(dbus_message_new_method_call(dbus_bus_get_unique_name(agent_), kAgentPath,
                                                       agent::kAgentInterface, member));
    }
    static MessagePtr WithDevice(const char* member) {
        MessagePtr call = Call(member);
        const char* device = kDevice;
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
        return call;
    }

    static addons::sim::PrivateBus* bus_;
    static DBusConnection* agent_;
    static DBusConnection* daemon_;
    static agent::AgentState state_;  // the program's state, the agent object's user data
};

addons::sim::PrivateBus* AgentAllocFailure::bus_ = nullptr;
DBusConnection* AgentAllocFailure::agent_ = nullptr;
DBusConnection* AgentAllocFailure::daemon_ = nullptr;
agent::AgentState AgentAllocFailure::state_;

TEST_F(AgentAllocFailure, RequestPinCode) {
    Sweep([] { return WithDevice("RequestPinCode"); });
}

TEST_F(AgentAllocFailure, RequestPasskey) {
    Sweep([] { return WithDevice("RequestPasskey"); });
}

TEST_F(AgentAllocFailure, RequestConfirmation) {
    Sweep([] {
        MessagePtr call = Call("RequestConfirmation");
        const char* device = kDevice;
        dbus_uint32_t passkey = 123456;
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32,
                                 &passkey, DBUS_TYPE_INVALID);
        return call;
    });
}

TEST_F(AgentAllocFailure, Authorize) {
    Sweep([] {
        MessagePtr call = Call("Authorize");
        const char* device = kDevice;
        const char* uuid = "0000110b-0000-1000-8000-00805f9b34fb";
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING,
                                 &uuid, DBUS_TYPE_INVALID);
        return call;
    });
}

TEST_F(AgentAllocFailure, CancelAndRelease) {
    Sweep([] { return Call("Cancel"); });
    Sweep([] { return Call("Release"); });
}

// The Rejected error reply, and the refusal of a caller that is not the daemon.
TEST_F(AgentAllocFailure, Refusals) {
    Sweep([] { return WithDevice("RequestPinCode"); }, /*reject=*/true);
    state_.daemon_owner = ":1.0";  // somebody else
    Sweep([] { return WithDevice("RequestPasskey"); });
}

// The filter that follows the daemon's name: fed the bus driver's signal directly, armed around
// the filter alone. A failure may leave the filter asking to be called again; then nobody is
// answered until it is.
TEST_F(AgentAllocFailure, name_owner_filter) {
    const std::string owner = ":1.42424242424242424242";  // beyond a short string's own room
    auto signal = [&] {
        MessagePtr message(
            dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged"));
        dbus_message_set_sender(message.get(), DBUS_SERVICE_DBUS);
        const char* name = agent::kDaemonName;
        const char* old_owner = "";
        const char* new_owner = owner.c_str();
        dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                 &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID);
        return message;
    };
    size_t n = 1;
    for (; n <= kLimit; ++n) {
        state_.daemon_owner.clear();
        state_.daemon_owner.shrink_to_fit();
        MessagePtr message = signal();
        alloc_failure_arm(n);
        DBusHandlerResult result = agent::name_owner_filter(agent_, message.get(), &state_);
        const bool hit = alloc_failure_hit();
        alloc_failure_disarm();
        if (result == DBUS_HANDLER_RESULT_NEED_MEMORY) {
            EXPECT_TRUE(hit) << "N = " << n;
            EXPECT_EQ(state_.daemon_owner, "") << "N = " << n;
        } else {
            EXPECT_EQ(result, DBUS_HANDLER_RESULT_NOT_YET_HANDLED) << "N = " << n;
            EXPECT_EQ(state_.daemon_owner, owner) << "N = " << n;
        }
        EXPECT_FALSE(alloc_failure_leaks_found()) << "N = " << n;
        if (!hit) break;
    }
    EXPECT_LE(n, kLimit);
    std::printf("highest N: %zu\n", n);
}

}  // namespace
