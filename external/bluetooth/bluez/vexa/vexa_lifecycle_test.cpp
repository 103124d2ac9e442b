// Loading, the adapters' interfaces, registration and its gate, adapter removal, and what the
// agent calls of an adapter without the agent do.
#include <string>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

// Values for the daemon's --adapter option: the adapter's name, a comma and its address.
constexpr char kTwoAdapters0[] = "hci0,00:11:22:33:44:55";
constexpr char kTwoAdapters1[] = "hci1,00:11:22:33:44:66";

using VexaLifecycle = VexaTest;

TEST_F(VexaLifecycle, PublishesItsInterfaceOnEveryAdapter) {
    ASSERT_NO_FATAL_FAILURE(Start({"--adapter", kTwoAdapters0, "--adapter", kTwoAdapters1}));
    EXPECT_NE(daemon().log().find("plugin vexa loaded from"), std::string::npos) << daemon().log();
    for (const char* adapter : {"hci0", "hci1"}) {
        MessagePtr call =
            addons::sim::MethodCall("org.bluez", adapter_path(adapter).c_str(),
                                    "org.freedesktop.DBus.Introspectable", "Introspect");
        BusClient::Reply reply = app().call(call.get());
        ASSERT_TRUE(reply.ok()) << reply.error_name;
        const std::string xml = addons::sim::ReplyString(reply.message.get());
        // The quotes are part of the search, so only the complete name in the introspection data
        // matches, not a longer name that contains it.
        EXPECT_NE(xml.find("\"org.bluez.vexa\""), std::string::npos) << xml;
        EXPECT_NE(xml.find("\"AddAttribute\""), std::string::npos) << xml;
    }
}

TEST_F(VexaLifecycle, StaysOutWhenTheAttributeServerIsOff) {
    ASSERT_NO_FATAL_FAILURE(Start({"--no-attribute-server"}, false));
    EXPECT_TRUE(
        daemon().wait_for_log(debug_line("vexa_init", "Attribute server is disabled", "main")))
        << daemon().log();
    EXPECT_TRUE(daemon().wait_for_log("init failed: -1")) << daemon().log();
    BusClient::Reply reply = app().call(register_call(path(), kAgentPath).get());
    EXPECT_FALSE(reply.ok());
    EXPECT_NE(reply.error_name, "org.bluez.Error.AlreadyExists");
    EXPECT_EQ(daemon().log().find("Registered interface"), std::string::npos) << daemon().log();
    // Nothing was registered, so shutting down must not reach into the plug-in.
    ExpectCleanExit();
}

TEST_F(VexaLifecycle, ARefusedInterfaceLeavesNoRecordBehind) {
    ASSERT_NO_FATAL_FAILURE(Start({"--refuse-interface", "org.bluez.vexa"}, false));
    EXPECT_TRUE(daemon().wait_for_log(
        error_line("vexa_server_probe", "D-Bus failed to register org.bluez.vexa:" + path())))
        << daemon().log();
    BusClient::Reply reply = app().call(register_call(path(), kAgentPath).get());
    EXPECT_FALSE(reply.ok());
    // No record, so no property watch: a Low Energy connection goes unnoticed.
    size_t mark = Mark();
    AddDevice("", kPeer, "le-public", -20);
    EXPECT_FALSE(LoggedSince(mark, "handle_property_change()", 500ms)) << LogSince(mark);
    ExpectCleanExit();
}

TEST_F(VexaLifecycle, EveryMethodButRegisterWaitsForRegistration) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto before = gatt().attributes();
    for (const auto& method : gated_methods()) {
        SCOPED_TRACE(method.function);
        size_t mark = Mark();
        BusClient::Reply reply = app().call(method.build(path()).get());
        EXPECT_EQ(reply.error_name, "org.bluez.Error.NotReady");
        EXPECT_EQ(reply.error_message, "Resource Not Ready");
        EXPECT_TRUE(LoggedSince(mark, error_line(method.function, "Not registered")))
            << LogSince(mark);
    }
    EXPECT_EQ(gatt().attributes().size(), before.size());
    EXPECT_TRUE(gatt().deliveries().empty());
    auto server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->invalidations, 0u);
    EXPECT_TRUE(server->sdp.empty());
    EXPECT_TRUE(app().calls().empty());
}

TEST_F(VexaLifecycle, RegistersOneApplicationForGood) {
    ASSERT_NO_FATAL_FAILURE(Start({"--adapter", kTwoAdapters0, "--adapter", kTwoAdapters1}));
    size_t mark = Mark();
    BusClient::Reply first = app().call(register_call(path(), kAgentPath).get());
    ASSERT_TRUE(empty_return(first)) << first.error_name;
    EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_register", "Registered dest=" + app().name() +
                                                                  ", path=" + kAgentPath)))
        << LogSince(mark);

    // Again from the same application, from another one, on the other adapter: all refused.
    auto stranger = Stranger();
    ASSERT_TRUE(stranger);
    struct Attempt {
        const char* who;
        BusClient::Reply reply;
    };
    mark = Mark();
    Attempt attempts[] = {
        {"same application", app().call(register_call(path(), "/app/other").get())},
        {"other adapter", app().call(register_call(adapter_path("hci1"), kAgentPath).get())},
        {"another client", stranger->call(register_call(path(), "/stranger").get())},
    };
    for (const auto& attempt : attempts) {
        SCOPED_TRACE(attempt.who);
        EXPECT_EQ(attempt.reply.error_name, "org.bluez.Error.AlreadyExists");
        EXPECT_EQ(attempt.reply.error_message, "Already Exists");
    }
    EXPECT_EQ(CountSince(mark, error_line("vexa_register", "Already initialized")), 3u)
        << LogSince(mark);
    EXPECT_EQ(CountSince(mark, "Registered dest="), 0u);

    // The agent stayed the first one: a read goes to it, at its path.
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    app().set_read_reply({0x33}, 0);
    AddDevice("", kPeer, "bredr");
    SimGatt::AttResult read = gatt().read("", kPeer, kValue);
    EXPECT_TRUE(read.ok()) << read.control_error << " " << int(read.error);
    EXPECT_EQ(app().calls("ReadCB").size(), 1u);
}

TEST_F(VexaLifecycle, ARemovedAdapterComesBackWithoutItsAgent) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    size_t mark = Mark();
    ASSERT_TRUE(daemon().remove_adapter("hci0").ok());
    BusClient::Reply gone = app().call(find_available_call(path(), uuid16(0x180F), 1).get());
    EXPECT_FALSE(gone.ok());
    EXPECT_NE(gone.error_name, "org.bluez.Error.NotReady");

    ASSERT_TRUE(daemon().add_adapter("hci0", "00:11:22:33:44:55").ok());
    const std::string again = adapter_path("hci0");
    ASSERT_TRUE(LoggedSince(
        mark, debug_line("vexa_server_probe", "Registered interface on org.bluez.vexa:" + again)))
        << LogSince(mark);
    path_ = again;

    // Still registered: Register is refused and the application's calls pass the gate.
    BusClient::Reply reply = app().call(register_call(path(), kAgentPath).get());
    EXPECT_EQ(reply.error_name, "org.bluez.Error.AlreadyExists");
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));

    // But the new record holds no agent: its callbacks fail without calling anyone.
    mark = Mark();
    AddDevice("", kPeer, "le-public", -20);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("tx_power_read_cb", "No agent registered on " + again)))
        << LogSince(mark);
    SimGatt::AttResult read = gatt().read("", kPeer, kValue);
    EXPECT_EQ(read.error, 0x80);
    SimGatt::AttResult write = gatt().write("", kPeer, kValue, {0x09});
    EXPECT_EQ(write.error, 0x80);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_readcb", "No agent registered on " + again)));
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_writecb", "No agent registered on " + again)));
    EXPECT_TRUE(app().calls().empty());
}

// Register on one adapter gives the agent to that adapter's record only. The other adapters
// serve the registered application's methods, but their agent calls are not made.
TEST_F(VexaLifecycle, AgentCallsOfAnAdapterWithoutTheAgentAreNotMade) {
    ASSERT_NO_FATAL_FAILURE(
        StartRegistered({"--adapter", kTwoAdapters0, "--adapter", kTwoAdapters1}));
    const std::string other = adapter_path("hci1");
    path_ = other;
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    size_t mark = Mark();
    AddDevice("hci1", kPeer, "le-public", -20);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("tx_power_read_cb", "No agent registered on " + other)))
        << LogSince(mark);
    ASSERT_TRUE(gatt().set_client_config("hci1", kPeer, kCcc, 0x0002).ok());

    EXPECT_EQ(gatt().read("hci1", kPeer, kValue).error, 0x80);
    EXPECT_EQ(gatt().write("hci1", kPeer, kValue, {0x05}).error, 0x80);
    BusClient::Reply sent =
        app().call(send_indication_call(other, kPeer, kValue, kCcc, {1}, 7).get());
    EXPECT_EQ(reply_number(sent), 1u);
    EXPECT_TRUE(LoggedSince(mark, error_line("ind_result_cb", "No agent registered on " + other)))
        << LogSince(mark);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_readcb", "No agent registered on " + other)));
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_writecb", "No agent registered on " + other)));

    // The agent's own adapter still calls it.
    path_ = adapter_path("hci0");
    AddDevice("hci0", kOtherPeer, "le-public", -21);
    ASSERT_TRUE(app().wait_for_calls("TxPower", 1));
    auto calls = app().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, daemon().device_path("hci0", kOtherPeer));
}

// Exits with the most state in place: two probed adapters, a registered agent and attributes whose
// callbacks are still attached.
TEST_F(VexaLifecycle, ShutsDownCleanly) {
    ASSERT_NO_FATAL_FAILURE(
        StartRegistered({"--adapter", kTwoAdapters0, "--adapter", kTwoAdapters1}));
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    ExpectCleanExit();
}

}  // namespace
}  // namespace vexa_test
