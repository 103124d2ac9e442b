// The daemon stand-in as its users see it: the manager, adapter and device interfaces a real
// client calls, the control interface and its command-line client. The test's own connection
// plays the agent, so that what the stand-in sends to agents is recorded in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent_call.h"
#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;
using addons::bluetoothd::describe_arguments;
using addons::sim::BusClient;
using addons::sim::MessagePtr;
using addons::sim::MethodCall;
using addons::sim::ReplyString;
using addons::testing::case_mismatch;
using addons::testing::ChildProcess;
using addons::testing::CommandLineCase;
using addons::testing::ExpectedRun;
using addons::testing::run_mismatch;
using addons::testing::run_program;

// RegisterAgent uses this path by default and CreatePairedDevice always does, so the registered
// agent and the temporary one of a pairing end in the same handler.
constexpr const char kAgentPath[] = "/test/agent";
constexpr const char kDevice[] = "AA:BB:CC:DD:EE:FF";

// Starts the daemon and plays the agent on the same connection that makes the calls. A test calls
// Start first, puts answers into answers_ for the agent methods it wants to control, makes its
// calls and then reads calls_. The handler runs while that connection is dispatched, in a waiting
// call or in Settle, so calls_ is read only after one of these.
class BluetoothdSimTest : public addons::sim::BusAndDaemonTest {
protected:
    void Start(std::vector<std::string> args = {}) {
        // A fatal failure while starting the daemon ends Start here, before daemon_ is used below.
        ASSERT_NO_FATAL_FAILURE(StartDaemon(std::move(args)));
        // The agent lives on the control connection, which is dispatched while calls wait.
        daemon_->control().serve(kAgentPath,
                                 [this](DBusMessage* call) -> std::optional<MessagePtr> {
                                     // A record is the method name followed by each argument as a
                                     // type code and its value, for example "RequestPasskey o /d".
                                     std::string record = dbus_message_get_member(call);
                                     for (const auto& text : describe_arguments(call))
                                         record += " " + text;
                                     // Recorded before the answer is looked up, so a call that is
                                     // refused or left unanswered appears in the list too.
                                     calls_.push_back(record);
                                     auto answer = answers_.find(dbus_message_get_member(call));
                                     // The answer function decides the whole reply: a method
                                     // return, an error, or an empty MessagePtr, which sends
                                     // nothing. A method without an entry gets a method return
                                     // without values, which is enough for Release, Cancel and
                                     // RequestConfirmation.
                                     if (answer != answers_.end()) return answer->second(call);
                                     return MessagePtr(dbus_message_new_method_return(call));
                                 });
    }

    BusClient& client() { return daemon_->control(); }

    // Makes one call to the daemon and waits up to limit for its reply. A refusal comes back in
    // the reply's error_name, so tests check failures and successes in the same way. append adds
    // the arguments and may be null for a call that has none.
    BusClient::Reply Call(const char* path, const char* interface, const char* member,
                          const std::function<void(DBusMessage*)>& append = nullptr,
                          std::chrono::milliseconds limit = 10s) {
        MessagePtr call = MethodCall("org.bluez", path, interface, member);
        if (append) append(call.get());
        return client().call(call.get(), limit);
    }

    // The returned function runs later, inside Call, so it holds its own copy of the texts. Each
    // text becomes one string argument: an empty list leaves the signature empty, and two texts
    // give "ss".
    static std::function<void(DBusMessage*)> Strings(std::vector<std::string> texts) {
        return [texts](DBusMessage* m) {
            for (const auto& t : texts) {
                // libdbus takes a string argument as the address of a pointer to its characters,
                // so the pointer needs a variable of its own.
                const char* p = t.c_str();
                dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
            }
        };
    }

    // The parameters are captured by reference, which holds because Call runs the function before
    // it returns. agent_path can be changed to try a second agent beside the usual one.
    BusClient::Reply RegisterAgent(const std::string& adapter_path, const char* capability,
                                   const char* agent_path = kAgentPath) {
        return Call(adapter_path.c_str(), "org.bluez.Adapter", "RegisterAgent",
                    [&](DBusMessage* m) {
                        dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &agent_path,
                                                 DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
                    });
    }

    // Pairs with a temporary agent: the call itself names the agent's path and capability, so no
    // RegisterAgent is needed before it. The agent's requests are answered on this same connection
    // while the call waits for its reply.
    BusClient::Reply CreatePairedDevice(const std::string& adapter_path, const char* address,
                                        const char* capability = "DisplayYesNo") {
        return Call(
            adapter_path.c_str(), "org.bluez.Adapter", "CreatePairedDevice", [&](DBusMessage* m) {
                const char* agent = kAgentPath;
                dbus_message_append_args(m, DBUS_TYPE_STRING, &address, DBUS_TYPE_OBJECT_PATH,
                                         &agent, DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
            });
    }

    // Lets the stand-in's calls that need no answer reach the agent.
    void Settle() {
        // The condition never holds, so this dispatches for the whole 200 ms. Tests that expect no
        // call need it as much as the others, since an empty list read at once would prove
        // nothing.
        client().dispatch_until([] { return false; }, 200ms);
    }

    std::vector<std::string> calls_;  // what the agent was called with, in order
    // The agent's answers by method name. An entry serves every later call of its method until it
    // is replaced or cleared.
    std::map<std::string, std::function<std::optional<MessagePtr>(DBusMessage*)>> answers_;
};

// Makes the reply to call, with the values that append adds, if given. libdbus takes the reply's
// serial and destination from call, so it has to be the very message being answered.
MessagePtr method_return(DBusMessage* call,
                         const std::function<void(DBusMessage*)>& append = nullptr) {
    MessagePtr reply(dbus_message_new_method_return(call));
    if (append) append(reply.get());
    return reply;
}

TEST_F(BluetoothdSimTest, ManagerFindsAdaptersByNameOrAddressAndDefaultsToTheFirst) {
    Start({"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"});
    std::string hci0 = daemon_->adapter_path("hci0");
    std::string hci1 = daemon_->adapter_path("hci1");
    // The path contains the daemon's process id and so differs from run to run; tests ask for it
    // instead of writing it down.
    EXPECT_EQ(hci0, "/org/bluez/" + std::to_string(daemon_->process().pid()) + "/hci0");
    EXPECT_NE(hci1, "");
    EXPECT_EQ(daemon_->adapter_path(""), hci0);
    EXPECT_EQ(daemon_->adapter_path("00:11:22:33:44:66"), hci1);
    // Looking the same adapter up again must give the same path.
    EXPECT_EQ(daemon_->adapter_path("00:11:22:33:44:66"), hci1);
    struct Case {
        const char* member;
        std::vector<std::string> args;
        const char* error;
    };
    // The texts of a row become the string arguments of the call. FindAdapter with "hci9" has the
    // right signature and fails in the lookup, while a missing argument, or one that
    // DefaultAdapter does not take, is refused for the signature alone.
    const Case refused[] = {
        {"FindAdapter", {"hci9"}, "org.bluez.Error.NoSuchAdapter"},
        {"FindAdapter", {""}, "org.bluez.Error.NoSuchAdapter"},
        {"FindAdapter", {}, "org.bluez.Error.InvalidArguments"},  // exact signatures
        {"DefaultAdapter", {"hci0"}, "org.bluez.Error.InvalidArguments"},
        {"NoSuchMethod", {}, DBUS_ERROR_UNKNOWN_METHOD},
    };
    for (const auto& c : refused) {
        auto reply = Call("/", "org.bluez.Manager", c.member, Strings(c.args));
        EXPECT_EQ(reply.error_name, c.error) << c.member;
    }
    // A method that exists, called on a path that does not, gives another error than the unknown
    // method above on a path that does.
    EXPECT_EQ(Call("/nowhere", "org.bluez.Manager", "DefaultAdapter").error_name,
              DBUS_ERROR_UNKNOWN_OBJECT);

    // Removing the default adapter makes the next one the default; with none left there is none.
    EXPECT_TRUE(daemon_->remove_adapter("hci0").ok());
    EXPECT_EQ(daemon_->adapter_path(""), hci1);
    EXPECT_TRUE(daemon_->remove_adapter("00:11:22:33:44:66").ok());
    EXPECT_EQ(Call("/", "org.bluez.Manager", "DefaultAdapter").error_name,
              "org.bluez.Error.NoSuchAdapter");
    // The path was read while the adapter existed; it must stop answering once the adapter is
    // removed.
    EXPECT_EQ(Call(hci1.c_str(), "org.bluez.Adapter", "GetProperties").error_name,
              DBUS_ERROR_UNKNOWN_OBJECT);
}

TEST_F(BluetoothdSimTest, ControlRefusesBadOrDuplicateAdaptersAndDevices) {
    Start();
    EXPECT_TRUE(daemon_->add_adapter("hci1", "00:11:22:33:44:66").ok());
    // This repeats the name with a new address, and the next call repeats the address with a new
    // name: each of the two has to be unique by itself.
    EXPECT_EQ(daemon_->add_adapter("hci1", "00:11:22:33:44:77").error_name,
              "org.bluez.Error.AlreadyExists");
    EXPECT_EQ(daemon_->add_adapter("hci2", "00:11:22:33:44:66").error_name,
              "org.bluez.Error.AlreadyExists");
    // The name is the last element of the adapter's object path, where a slash would start another
    // element.
    EXPECT_EQ(daemon_->add_adapter("hci/2", "00:11:22:33:44:88").error_name,
              "org.bluez.Error.InvalidArguments");
    EXPECT_EQ(daemon_->add_adapter("hci2", "nope").error_name, "org.bluez.Error.InvalidArguments");
    EXPECT_TRUE(daemon_->add_device("", kDevice, "pin", "0000").ok());
    EXPECT_EQ(daemon_->add_device("", kDevice, "pin", "0000").error_name,
              "org.bluez.Error.AlreadyExists");
    EXPECT_EQ(daemon_->add_device("", "AA:BB:CC:DD:EE:01", "pin", "").error_name,
              "org.bluez.Error.InvalidArguments");
    // A passkey has at most six decimal digits, so 999999 is the highest one and 1000000 the first
    // value past the range.
    EXPECT_EQ(daemon_->add_device("", "AA:BB:CC:DD:EE:01", "passkey", "1000000").error_name,
              "org.bluez.Error.InvalidArguments");
    EXPECT_EQ(daemon_->add_device("", "AA:BB:CC:DD:EE:01", "telepathy").error_name,
              "org.bluez.Error.InvalidArguments");
    // The device's data would do here; it is the adapter that does not exist.
    EXPECT_EQ(daemon_->add_device("hci9", "AA:BB:CC:DD:EE:01", "none").error_name,
              "org.bluez.Error.NoSuchAdapter");
}

TEST_F(BluetoothdSimTest, IntrospectionShowsInterfacesAndChildren) {
    Start();
    auto root = Call("/", "org.freedesktop.DBus.Introspectable", "Introspect");
    ASSERT_TRUE(root.ok());
    std::string xml = ReplyString(root.message.get());
    EXPECT_NE(xml.find("<interface name=\"org.bluez.Manager\">"), std::string::npos) << xml;
    // The method element is matched as one piece of text, so the order of the attributes and the
    // lack of white space between the tags matter to this check.
    EXPECT_NE(xml.find("<method name=\"FindAdapter\"><arg type=\"s\" direction=\"in\"/>"
                       "<arg type=\"o\" direction=\"out\"/></method>"),
              std::string::npos)
        << xml;
    // A node lists only its direct children. The adapters lie under /org/bluez, so the root shows
    // just the first element of that path.
    EXPECT_NE(xml.find("<node name=\"org\"/>"), std::string::npos) << xml;
    auto adapter = Call(daemon_->adapter_path("").c_str(), "org.freedesktop.DBus.Introspectable",
                        "Introspect");
    EXPECT_NE(ReplyString(adapter.message.get()).find("<method name=\"CreatePairedDevice\">"),
              std::string::npos);
}

TEST_F(BluetoothdSimTest, RegistersOneAgentPerAdapterAndReleasesItOnUnregister) {
    Start();
    std::string adapter = daemon_->adapter_path("");
    // This refusal must leave no agent behind, or the registration after it would fail with
    // AlreadyExists.
    EXPECT_EQ(RegisterAgent(adapter, "Telepathic").error_name, "org.bluez.Error.InvalidArguments");
    ASSERT_TRUE(RegisterAgent(adapter, "KeyboardOnly").ok());
    auto agent = daemon_->agent();
    ASSERT_TRUE(agent);
    // An agent is known by the unique bus name of its connection together with its path. The
    // refusals further down change one of the two at a time.
    EXPECT_EQ(agent->owner, client().unique_name());
    EXPECT_EQ(agent->path, kAgentPath);
    EXPECT_EQ(agent->capability, "KeyboardOnly");
    EXPECT_EQ(RegisterAgent(adapter, "KeyboardOnly", "/other").error_name,
              "org.bluez.Error.AlreadyExists");

    // Takes the connection as well as the path, because the daemon looks at who is calling.
    auto unregister = [&](BusClient& from, const char* path) {
        MessagePtr call =
            MethodCall("org.bluez", adapter.c_str(), "org.bluez.Adapter", "UnregisterAgent");
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
        return from.call(call.get());
    };
    // A second connection has another unique name, so it cannot unregister the agent even with the
    // right path. The owner with a wrong path is refused as well.
    auto stranger = BusClient::connect(bus_->address());
    ASSERT_TRUE(stranger);
    EXPECT_EQ(unregister(*stranger, kAgentPath).error_name, "org.bluez.Error.DoesNotExist");
    EXPECT_EQ(unregister(client(), "/other").error_name, "org.bluez.Error.DoesNotExist");
    EXPECT_TRUE(unregister(client(), kAgentPath).ok());
    // Release needs no answer, so UnregisterAgent may return before the handler has seen it. The
    // single entry expected below also shows that the refused attempts released nothing.
    Settle();
    EXPECT_EQ(calls_, std::vector<std::string>{"Release"});
    EXPECT_FALSE(daemon_->agent());
}

TEST_F(BluetoothdSimTest, DropsAnAgentWhoseConnectionCloses) {
    Start();
    // The agent is registered from a connection of its own, which can be closed while the
    // fixture's connection stays open to question the daemon.
    auto other = BusClient::connect(bus_->address());
    ASSERT_TRUE(other);
    const char* path = "/a";
    const char* capability = "";
    MessagePtr call = MethodCall("org.bluez", daemon_->adapter_path("").c_str(),
                                 "org.bluez.Adapter", "RegisterAgent");
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING,
                             &capability, DBUS_TYPE_INVALID);
    ASSERT_TRUE(other->call(call.get()).ok());
    ASSERT_TRUE(daemon_->agent());
    // Ends the connection without calling UnregisterAgent, so the daemon has to notice the loss by
    // itself.
    other.reset();
    // The false asks for the agent to be gone. It is a wait, not a single question, because the
    // daemon learns of the closed connection some time later.
    EXPECT_TRUE(daemon_->wait_for_agent("", false));
    EXPECT_TRUE(daemon_->wait_for_log("dropped: its connection closed"));
}

TEST_F(BluetoothdSimTest, PairsByAskingTheAgentAndJudgingItsAnswer) {
    Start();
    std::string adapter = daemon_->adapter_path("");
    // pin, passkey and error each make an answer function for the table below. pin and error keep
    // only the pointer they are given, so the text has to outlive the table, as string literals
    // do.
    auto pin = [](const char* text) {
        return [text](DBusMessage* call) -> std::optional<MessagePtr> {
            return method_return(call, [text](DBusMessage* m) {
                dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            });
        };
    };
    auto passkey = [](dbus_uint32_t value) {
        return [value](DBusMessage* call) -> std::optional<MessagePtr> {
            return method_return(call, [value](DBusMessage* m) {
                dbus_message_append_args(m, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
            });
        };
    };
    auto error = [](const char* name) {
        return [name](DBusMessage* call) -> std::optional<MessagePtr> {
            return MessagePtr(dbus_message_new_error(call, name, ""));
        };
    };
    using Answer = std::function<std::optional<MessagePtr>(DBusMessage*)>;
    struct Case {
        std::string method;
        std::string expected;
        std::string request;  // the agent call, as recorded, before the device path
        Answer answer;        // null: an empty method return
        std::string error;    // empty: success
    };
    // Each row pairs a new device. A wrong PIN fails, and so does passkey(1234), which has the
    // right digits but is a number where a string is wanted. An agent that answers with the error
    // Rejected or Canceled turns the pairing's result into AuthenticationRejected or
    // AuthenticationCanceled. For "confirm", a plain return means yes, and "none" asks the agent
    // nothing.
    const Case cases[] = {
        {"pin", "1234", "RequestPinCode", pin("1234"), ""},
        {"pin", "1234", "RequestPinCode", pin("12345"), "org.bluez.Error.AuthenticationFailed"},
        {"pin", "1234", "RequestPinCode", passkey(1234), "org.bluez.Error.AuthenticationFailed"},
        {"pin", "1234", "RequestPinCode", error("org.bluez.Error.Rejected"),
         "org.bluez.Error.AuthenticationRejected"},
        {"pin", "1234", "RequestPinCode", error("org.bluez.Error.Canceled"),
         "org.bluez.Error.AuthenticationCanceled"},
        {"passkey", "123456", "RequestPasskey", passkey(123456), ""},
        {"passkey", "123456", "RequestPasskey", passkey(654321),
         "org.bluez.Error.AuthenticationFailed"},
        {"confirm", "4242", "RequestConfirmation", nullptr, ""},
        {"confirm", "4242", "RequestConfirmation", error("org.bluez.Error.Rejected"),
         "org.bluez.Error.AuthenticationRejected"},
        {"none", "", "", nullptr, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        char address[18];
        // Each row needs an address of its own, because the device of the row before is still
        // known to the daemon. The ten rows run from AA:BB:CC:DD:EE:00 to AA:BB:CC:DD:EE:09; 17
        // characters and the terminator fill the buffer exactly.
        std::snprintf(address, sizeof address, "AA:BB:CC:DD:EE:%02X", index++);
        ASSERT_TRUE(daemon_->add_device("", address, c.method, c.expected).ok());
        // Without clearing both, the list would hold the calls of earlier rows, and a row with no
        // answer function could be served by one left over instead of getting the plain return.
        calls_.clear();
        answers_.clear();
        if (c.answer) answers_[c.request] = c.answer;
        auto reply = CreatePairedDevice(adapter, address);
        Settle();
        std::string node = std::string("dev_") + address;
        for (char& ch : node) {
            // A D-Bus object path cannot contain colons, so AA:BB:CC:DD:EE:00 becomes
            // dev_AA_BB_CC_DD_EE_00.
            if (ch == ':') ch = '_';
        }
        std::string device_path = adapter + "/" + node;
        // The whole sequence is compared: the request, if the method makes one, and then Release,
        // which is expected after a failed pairing too.
        std::vector<std::string> expected_calls;
        if (!c.request.empty()) {
            std::string request = c.request + " o " + device_path;
            // Only RequestConfirmation carries the number to the agent, so its record ends in "u
            // 4242"; the PIN and passkey requests carry the device path alone.
            if (c.method == "confirm") request += " u " + c.expected;
            expected_calls.push_back(request);
        }
        expected_calls.push_back("Release");  // the temporary agent, before the reply
        EXPECT_EQ(calls_, expected_calls) << c.method << " " << c.expected;
        auto device = daemon_->device("", address);
        // Fatal, because both branches below read the device.
        ASSERT_TRUE(device);
        if (c.error.empty()) {
            EXPECT_TRUE(reply.ok()) << reply.error_name;
            // The path in the reply, the path the control interface reports and the object that
            // answers GetProperties must all be the same device.
            EXPECT_EQ(ReplyString(reply.message.get()), device_path);
            EXPECT_TRUE(device->paired);
            EXPECT_EQ(device->path, device_path);
            auto properties = Call(device_path.c_str(), "org.bluez.Device", "GetProperties");
            EXPECT_TRUE(properties.ok()) << properties.error_name;
        } else {
            EXPECT_EQ(reply.error_name, c.error) << c.method << " " << c.expected;
            EXPECT_FALSE(device->paired);
            // A device that did not pair has no object on the bus, and the control interface shows
            // that as the path "/".
            EXPECT_EQ(device->path, "/");
        }
    }
}

TEST_F(BluetoothdSimTest, RefusesPairingsThatCannotStart) {
    Start();
    std::string adapter = daemon_->adapter_path("");
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    // This pairing has to succeed, since the next call is refused only for a device that is
    // already paired.
    ASSERT_TRUE(CreatePairedDevice(adapter, kDevice).ok());
    EXPECT_EQ(CreatePairedDevice(adapter, kDevice).error_name, "org.bluez.Error.AlreadyExists");
    // No device with this address was added, so there is nothing the daemon could connect to.
    EXPECT_EQ(CreatePairedDevice(adapter, "AA:BB:CC:DD:EE:01").error_name,
              "org.bluez.Error.ConnectionAttemptFailed");
    EXPECT_EQ(CreatePairedDevice(adapter, "-r").error_name, "org.bluez.Error.InvalidArguments");
    // The device is paired already, yet the error is not AlreadyExists: the capability is judged
    // before the daemon looks for an existing device.
    EXPECT_EQ(CreatePairedDevice(adapter, kDevice, "Bogus").error_name,
              "org.bluez.Error.InvalidArguments");

    // A second pairing while the first one waits for its link.
    ASSERT_TRUE(daemon_->add_device("", "AA:BB:CC:DD:EE:02", "none", "", 500).ok());
    // Built by hand, because the fixture's CreatePairedDevice waits for the reply, and the first
    // pairing would then be over before the second could begin.
    MessagePtr first =
        MethodCall("org.bluez", adapter.c_str(), "org.bluez.Adapter", "CreatePairedDevice");
    const char* address = "AA:BB:CC:DD:EE:02";
    const char* agent = kAgentPath;
    const char* capability = "";
    dbus_message_append_args(first.get(), DBUS_TYPE_STRING, &address, DBUS_TYPE_OBJECT_PATH, &agent,
                             DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID);
    DBusPendingCall* raw = nullptr;
    // Sends without waiting; -1 stands for libdbus's default time-out. Messages of one connection
    // keep their order, so the daemon sees this call before the one below.
    ASSERT_TRUE(dbus_connection_send_with_reply(client().get(), first.get(), &raw, -1));
    // Takes over the reference that raw holds and releases it at the end of the test, so raw may
    // still be used until then.
    addons::sim::PendingCallPtr pending(raw);
    EXPECT_EQ(CreatePairedDevice(adapter, "AA:BB:CC:DD:EE:02").error_name,
              "org.bluez.Error.InProgress");
    // The refused second call must not disturb the first pairing, which still has to finish with a
    // method return. Its reply may also have come in while the second call was waiting.
    ASSERT_TRUE(client().dispatch_until([&] { return dbus_pending_call_get_completed(raw); }, 5s));
    // The reply may be taken only from a completed call, hence the fatal check before it. The
    // caller owns what is returned.
    MessagePtr reply(dbus_pending_call_steal_reply(raw));
    EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
}

TEST_F(BluetoothdSimTest, CancelsAnAgentRequestThatTimesOut) {
    Start({"--agent-timeout", "300"});
    std::string adapter = daemon_->adapter_path("");
    ASSERT_TRUE(daemon_->add_device("", kDevice, "pin", "1234").ok());
    // The handler sends nothing for an empty MessagePtr, so the daemon's limit of 300 ms, set
    // above, is what ends the request.
    answers_["RequestPinCode"] = [](DBusMessage*) -> std::optional<MessagePtr> {
        return MessagePtr();  // never answered
    };
    auto start = std::chrono::steady_clock::now();
    auto reply = CreatePairedDevice(adapter, kDevice);
    EXPECT_EQ(reply.error_name, "org.bluez.Error.AuthenticationTimeout");
    // The bound lies 50 ms below the limit that was set: a timer that fires slightly early still
    // passes, a pairing refused at once does not.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    Settle();
    // Fatal, because the entries are indexed below. The first is the unanswered RequestPinCode;
    // Cancel then withdraws it, and Release ends the temporary agent.
    ASSERT_EQ(calls_.size(), 3u);
    EXPECT_EQ(calls_[1], "Cancel");
    EXPECT_EQ(calls_[2], "Release");
}

TEST_F(BluetoothdSimTest, ControlCallsTheRegisteredAgentAndReturnsItsAnswer) {
    Start();
    // control_error tells that the daemon could not make the call at all. What the agent itself
    // answers with comes back in error_name and error_message, as further down.
    EXPECT_EQ(daemon_->call_agent("", "Cancel").control_error,
              "org.bluez.Error.DoesNotExist: No agent registered");
    ASSERT_TRUE(RegisterAgent(daemon_->adapter_path(""), "DisplayYesNo").ok());
    answers_["RequestPasskey"] = [](DBusMessage* call) -> std::optional<MessagePtr> {
        return method_return(call, [](DBusMessage* m) {
            dbus_uint32_t value = 7;
            dbus_message_append_args(m, DBUS_TYPE_UINT32, &value, DBUS_TYPE_INVALID);
        });
    };
    answers_["Authorize"] = [](DBusMessage* call) -> std::optional<MessagePtr> {
        return MessagePtr(dbus_message_new_error(call, "org.bluez.Error.Rejected", "no"));
    };
    // The third argument is a D-Bus signature, and the list has one text for each type in it: "os"
    // below takes an object path and a string.
    auto passkey = daemon_->call_agent("", "RequestPasskey", "o", {"/d"});
    EXPECT_TRUE(passkey.replied());
    // Returned values have the form of the recorded arguments, a type code and the value, so the
    // number 7 reads "u 7".
    EXPECT_EQ(passkey.values, std::vector<std::string>{"u 7"});
    auto authorize = daemon_->call_agent("hci0", "Authorize", "os", {"/d", "uuid"});
    EXPECT_EQ(authorize.error_name, "org.bluez.Error.Rejected");
    EXPECT_EQ(authorize.error_message, "no");
    // The signature wants one value and the list has none. rfind with position 0 can match only at
    // the very start, so a result of 0 means that the text begins with this error name, whatever
    // message follows it.
    EXPECT_EQ(daemon_->call_agent("", "RequestPasskey", "o", {})
                  .control_error.rfind("org.bluez.Error.InvalidArguments", 0),
              0u);
    // The true asks for the agent of a pairing in progress instead of the registered one, and no
    // pairing is running, although an agent is registered.
    EXPECT_EQ(daemon_->call_agent("", "Cancel", "", {}, true).control_error,
              "org.bluez.Error.DoesNotExist: No pairing in progress");
    // Only the two valid calls are listed: the refused ones must not have reached the agent.
    EXPECT_EQ(calls_, (std::vector<std::string>{"RequestPasskey o /d", "Authorize o /d s uuid"}));

    // Releasing does two things: the agent gets its Release call, and the daemon forgets the
    // agent.
    EXPECT_TRUE(daemon_->release_agent("").replied());
    EXPECT_EQ(calls_.back(), "Release");
    EXPECT_FALSE(daemon_->agent());
}

TEST_F(BluetoothdSimTest, RemovingAnAdapterReleasesItsAgent) {
    Start();
    ASSERT_TRUE(RegisterAgent(daemon_->adapter_path(""), "").ok());
    // Nobody calls UnregisterAgent here, so the Release has to come from the removal itself.
    EXPECT_TRUE(daemon_->remove_adapter("hci0").ok());
    Settle();
    EXPECT_EQ(calls_, std::vector<std::string>{"Release"});
}

TEST_F(BluetoothdSimTest, LeavesTheBusWithoutReleasingAnyone) {
    Start();
    ASSERT_TRUE(RegisterAgent(daemon_->adapter_path(""), "").ok());
    // Leaving ends the daemon without telling its agents, unlike the SIGTERM of the next test,
    // which releases them first.
    EXPECT_TRUE(daemon_->leave().ok());
    EXPECT_EQ(daemon_->process().wait_exit(10s), 0);
    // Gives a Release sent before the exit the time to arrive, so that the empty list below proves
    // that there was none.
    Settle();
    EXPECT_TRUE(calls_.empty());
    MessagePtr call = MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner");
    const char* name = "org.bluez";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    // The question goes to the bus itself, as the daemon has ended: org.bluez must have no owner
    // left.
    EXPECT_EQ(client().call(call.get()).error_name, DBUS_ERROR_NAME_HAS_NO_OWNER);
}

TEST_F(BluetoothdSimTest, StopsOnSigtermReleasingItsAgents) {
    Start();
    ASSERT_TRUE(RegisterAgent(daemon_->adapter_path(""), "").ok());
    daemon_->process().send_signal(SIGTERM);
    // Dispatching is what lets the handler record the Release. If none comes within 5 s, the
    // comparison below fails on an empty list.
    client().dispatch_until([&] { return !calls_.empty(); }, 5s);
    EXPECT_EQ(calls_, std::vector<std::string>{"Release"});
    EXPECT_EQ(daemon_->process().wait_exit(10s), 0);
}

TEST_F(BluetoothdSimTest, RefusesToStartWhenTheNameIsTaken) {
    Start();
    // The first daemon owns org.bluez, so this one must end with status 1 and give the reason
    // instead of waiting for the name.
    auto second = ChildProcess::start({BLUETOOTHD_SIM_PATH});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->wait_exit(10s), 1);
    EXPECT_NE(second->err().find("cannot own org.bluez"), std::string::npos) << second->err();
}

// No bus is needed for any of these: the command line is read first.
TEST(BluetoothdSimCommandLine, AnswersEachBadOptionWithItsReason) {
    // A row has the words of the command line, the exit status, and a text that each stream must
    // contain. For status 2, run_mismatch also requires an empty standard output. 4294967297 is
    // 2^32 + 1: cut to 32 bits it would be 1 and pass as a positive count, so it has to be refused
    // at its full size.
    const CommandLineCase cases[] = {
        {{"--help"}, {0, "--refuse-interface NAME", ""}},
        {{"--version"}, {0, "bluetoothd-sim " ADDONS_VERSION "\n", ""}},
        // libdbus would abort on the first agent call with a negative time-out.
        {{"--agent-timeout", "-5"}, {2, "", "--agent-timeout -5: wants a positive count"}},
        {{"--agent-timeout", "0"}, {2, "", "--agent-timeout 0: wants a positive count"}},
        {{"--agent-timeout", "soon"}, {2, "", "--agent-timeout soon: wants"}},
        {{"--agent-timeout", "99999999999"}, {2, "", "--agent-timeout 99999999999: wants"}},
        {{"--agent-timeout", "4294967297"}, {2, "", "--agent-timeout 4294967297: wants"}},
        {{"--adapter", "hci0"}, {2, "", "--adapter hci0: wants NAME,ADDRESS\nUsage:"}},
        {{"--adapter", "hci1,00:11"}, {2, "", "--adapter hci1,00:11: ADDRESS 00:11 is not six"}},
        {{"--adapter", "hci/1,00:11:22:33:44:66"}, {2, "", "NAME hci/1 is not letters"}},
        {{"--adapter", ",00:11:22:33:44:66"}, {2, "", "NAME  is not letters"}},
        {{"--device", "hci0,AA:BB:CC:DD:EE:FF,pin,1234,-1"}, {2, "", "LINK_DELAY_MS -1 is not"}},
        {{"--device", "hci0,AA:BB:CC:DD:EE:FF,pin,1234,later"}, {2, "", "LINK_DELAY_MS later"}},
        {{"--device", "hci0,AA:BB:CC:DD:EE:FF,guess"}, {2, "", "METHOD guess is not none, pin"}},
        {{"--device", "hci0,AA:BB:CC:DD:EE,pin"}, {2, "", "ADDRESS AA:BB:CC:DD:EE is not six"}},
        {{"--device", "hci0"}, {2, "", "--device hci0: wants ADAPTER,ADDRESS,METHOD"}},
        {{"--refuse-interface", "no"}, {2, "", "--refuse-interface no: not a D-Bus interface"}},
        {{"--plugin-dir", "/nonexistent"}, {2, "", "--plugin-dir /nonexistent: No such file"}},
        {{"--plugin-dir", "/etc/hostname"}, {2, "", "--plugin-dir /etc/hostname: Not a directory"}},
        {{"--agent-timeout"}, {2, "", "requires an argument"}},
        {{"--frobnicate"}, {2, "", "unrecognized option '--frobnicate'\nUsage:"}},
        {{"stray"}, {2, "", "unexpected argument stray"}},
    };
    ChildProcess::Options options;
    options.argv = {BLUETOOTHD_SIM_PATH};
    // No bus answers at this address, so a program that connected before reading its options would
    // fail with another message than the one expected.
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bluetoothd-sim-test"}};
    for (const CommandLineCase& c : cases) {
        // case_mismatch takes the options by value, so the words of one row do not pile up for the
        // next. An empty result means that the run was as expected.
        EXPECT_EQ(case_mismatch(options, c), "") << ::testing::PrintToString(c.args);
    }
}

// The client without a daemon: what it refuses before calling, and the failure of the call.
TEST(BluetoothdSimCtlCommandLine, AnswersEachBadCommandLineWithItsReason) {
    struct Case {
        std::vector<std::string> args;
        ExpectedRun expected;
    };
    // The bytes FF and FE occur nowhere in valid UTF-8.
    const std::string not_utf8 = "\xff\xfe";
    // Rows with status 2 are refused by the client itself; those with status 1 are well formed and
    // fail only when the bus cannot be reached. 4294967296 is 2^32 and 4294967299 is 2^32 + 3: cut
    // to 32 bits they would pass as 0 and 3. 256 is the first number that does not fit in a byte.
    const Case cases[] = {
        {{}, {2, "", "bluetoothd-sim-ctl: no command given\nUsage:"}},
        {{"--help"}, {0, "gatt-server [ADAPTER]", ""}},
        {{"--version"}, {0, "bluetoothd-sim-ctl " ADDONS_VERSION "\n", ""}},
        {{"frobnicate"}, {2, "", "bluetoothd-sim-ctl: unknown command frobnicate\nUsage:"}},
        {{"--frobnicate"}, {2, "", "unknown command --frobnicate"}},
        {{"agent"}, {2, "", "agent takes ADAPTER\n"}},
        {{"leave", "now"}, {2, "", "leave takes no arguments\n"}},
        {{"add-device", "hci0"}, {2, "", "add-device takes ADAPTER ADDRESS METHOD [ANSWER"}},
        {{"add-device", "", "AA:BB:CC:DD:EE:01", "pin", "1", "-1"}, {2, "", "LINK_DELAY_MS -1"}},
        {{"add-device", "", "AA:BB:CC:DD:EE:01", "pin", "1", "4294967296"},
         {2, "", "LINK_DELAY_MS 4294967296"}},
        // libdbus aborts on a string that is not UTF-8: these are refused before.
        {{"agent", not_utf8}, {2, "", "agent: an argument is not valid UTF-8 text"}},
        {{"call", "", "Cancel", "s", not_utf8}, {2, "", "call: an argument is not valid UTF-8"}},
        {{"connect", not_utf8, "AA:BB:CC:DD:EE:01"}, {2, "", "connect: an argument does not fit"}},
        {{"attributes", not_utf8}, {2, "", "attributes: an argument is not valid UTF-8"}},
        {{"set-link", "", "AA:BB:CC:DD:EE:01", "le-public"}, {2, "", "set-link takes ADAPTER"}},
        {{"set-tx-power", "", "AA:BB:CC:DD:EE:01", "loud"}, {2, "", "does not fit its type"}},
        {{"read", "", "AA:BB:CC:DD:EE:01"}, {2, "", "read takes ADAPTER ADDRESS HANDLE [OFFSET]"}},
        {{"read", "", "AA:BB:CC:DD:EE:01", "-1"}, {2, "", "HANDLE and OFFSET are numbers"}},
        {{"read", "", "AA:BB:CC:DD:EE:01", "4294967299"}, {2, "", "HANDLE and OFFSET"}},
        {{"indication-status", "", "AA:BB:CC:DD:EE:01", "256"}, {2, "", "STATUS is a number"}},
        {{"leave"}, {1, "", "bluetoothd-sim-ctl: leave: cannot reach the system bus: "}},
        {{"connect", "", "AA:BB:CC:DD:EE:01"},
         {1, "", "bluetoothd-sim-ctl: connect: cannot reach"}},
        {{"gatt-server"}, {1, "", "bluetoothd-sim-ctl: gatt-server: cannot reach the system bus"}},
    };
    for (const Case& c : cases) {
        // Made anew for each row, because the row's words are appended to argv.
        ChildProcess::Options options;
        options.argv = {BLUETOOTHD_SIM_CTL};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bluetoothd-sim-test"}};
        EXPECT_EQ(run_mismatch(run_program(options), c.expected), "")
            << ::testing::PrintToString(c.args);
    }
}

TEST_F(BluetoothdSimTest, CommandLineClientSpeaksTheControlInterface) {
    Start();
    // Runs the client with the given words and returns its exit status and its two streams joined,
    // standard output first. A client that gives no status counts as -1, which none of the checks
    // below expects.
    auto ctl = [](std::vector<std::string> args) {
        args.insert(args.begin(), BLUETOOTHD_SIM_CTL);
        auto child = ChildProcess::start(args);
        EXPECT_TRUE(child);
        auto status = child->wait_exit(10s);
        return std::make_pair(status.value_or(-1), child->out() + child->err());
    };
    // The words are the adapter, the address, the pairing method, the expected answer and the link
    // delay in milliseconds.
    EXPECT_EQ(ctl({"add-device", "hci0", kDevice, "passkey", "123456", "10"}).first, 0);
    // The device was added but not paired, so its path is "/" and its paired flag false. Each
    // value is printed on a line of its own after its type code.
    EXPECT_EQ(ctl({"device", "hci0", kDevice}), std::make_pair(0, std::string("o /\nb false\n")));
    // Failures go to standard error, results to standard output.
    EXPECT_EQ(
        ctl({"call", "", "Cancel"}),
        std::make_pair(1, std::string("bluetoothd-sim-ctl: call: "
                                      "org.bluez.Error.DoesNotExist: No agent registered\n")));
    // The daemon's refusal is passed on as the command, the error name and the message, with
    // status 1.
    EXPECT_EQ(ctl({"add-adapter", "hci1", "00:11"}),
              std::make_pair(1, std::string("bluetoothd-sim-ctl: add-adapter: "
                                            "org.bluez.Error.InvalidArguments: Invalid address "
                                            "(six hexadecimal pairs: 00:11:22:33:44:55)\n")));
    EXPECT_EQ(ctl({"add-adapter", "hci/1", "00:11:22:33:44:66"}),
              std::make_pair(1, std::string("bluetoothd-sim-ctl: add-adapter: "
                                            "org.bluez.Error.InvalidArguments: Invalid adapter "
                                            "name (letters, digits and _)\n")));
    // The client refuses this word itself, hence status 2 and not the 1 of a call that failed.
    EXPECT_EQ(ctl({"frobnicate"}).first, 2);
    // Has to be the last command, since the daemon exits after it.
    EXPECT_EQ(ctl({"leave"}).first, 0);
    EXPECT_EQ(daemon_->process().wait_exit(10s), 0);
}

}  // namespace
