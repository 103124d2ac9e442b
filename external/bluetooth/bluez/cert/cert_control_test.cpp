// The control interface "org.bluez.Cert": installing by name, stopping, the test notification
// and indication with the handles the installations leave, the result signal, the adapters it
// acts on, and the plug-in's start in a daemon that cannot host it.
#include <algorithm>
#include <functional>
#include <string>

#include "cert_test_fixture.h"

namespace cert_test {
namespace {

// The same D-Bus error name answers an unknown database name and a call with the wrong argument
// types.
constexpr char kInvalidArguments[] = "org.bluez.Error.InvalidArguments";
constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";

// True if at least one delivery matches in address, kind and handle and carries exactly one zero
// byte. Other deliveries are ignored, so a test that must rule out extra ones checks the number of
// deliveries itself.
bool delivered(const std::vector<SimGatt::Delivery>& deliveries, const std::string& address,
               const std::string& kind, uint16_t handle) {
    for (const auto& d : deliveries) {
        if (d.address == address && d.kind == kind && d.handle == handle &&
            d.value == std::vector<uint8_t>{0x00}) {
            return true;
        }
    }
    return false;
}

// Text for failure messages, one delivery per line. Handles are printed in decimal, so 0x0011
// appears as 17, and values are left out.
std::string describe_deliveries(const std::vector<SimGatt::Delivery>& deliveries) {
    std::string text;
    for (const auto& d : deliveries) {
        text += d.address + " " + d.kind + " " + std::to_string(d.handle) + "\n";
    }
    return text;
}

// Returns the XML that the daemon gives for its root object, or an empty string if the call fails;
// a search in the result then finds nothing and the test fails there.
std::string introspect(BusClient& client) {
    auto call = addons::sim::MethodCall("org.bluez", "/", "org.freedesktop.DBus.Introspectable",
                                        "Introspect");
    BusClient::Reply reply = client.call(call.get());
    return reply.ok() ? addons::sim::ReplyString(reply.message.get()) : "";
}

// ---- Start -------------------------------------------------------------------------------------

TEST_F(CertTest, InitPublishesTheInterfaceOnTheRoot) {
    EXPECT_TRUE(
        WaitForLog(DebugLine("cert_server_init", "Registered interface org.bluez.Cert on")));
    EXPECT_EQ(LogCount("bluetoothd-sim: driver gatt-cert-server registered"), 1);
    EXPECT_EQ(LogCount("bluetoothd-sim: driver gatt-cert-server: probe hci0: 0"), 1);
    std::string xml = introspect(*tester_);
    EXPECT_NE(xml.find("org.bluez.Cert"), std::string::npos) << xml;
    // The four methods and the signal must all be listed, since a client finds the interface by
    // this description.
    for (const char* member : {"StartCertification", "StopCertification", "TestNotification",
                               "TestIndication", "IndicationResult"}) {
        EXPECT_NE(xml.find(member), std::string::npos) << member;
    }
    // Nothing is installed at start: the adapter keeps its normal database.
    EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
}

class CertWithoutAttributeServer : public CertTest {
    std::vector<std::string> DaemonOptions() const override { return {"--no-attribute-server"}; }
};

// With the attribute server off, the plug-in's init returns -1 and leaves neither interface nor
// driver behind. The method call must therefore fail, but the test asks only for some error name
// and does not fix which one.
TEST_F(CertWithoutAttributeServer, InitRefusesAndPublishesNothing) {
    EXPECT_TRUE(WaitForLog(DebugLine("cert_init", "Attribute server is disabled", "main")));
    EXPECT_EQ(LogCount("bluetoothd-sim: plugin cert init failed: -1"), 1) << daemon_->log();
    EXPECT_EQ(LogCount("bluetoothd-sim: driver gatt-cert-server registered"), 0);
    BusClient::Reply reply = StopCertification();
    EXPECT_FALSE(reply.ok());
    EXPECT_NE(reply.error_name, "");
    EXPECT_EQ(LogCount(DebugLine("cert_server_init", "Registered interface org.bluez.Cert on")), 0);
    // The daemon goes on without the plug-in: a new adapter is probed by no one.
    EXPECT_TRUE(daemon_->add_adapter(kSecondAdapter, kSecondAddress).ok());
    // Searches the whole log, so it covers the first adapter as well as the one just added.
    EXPECT_EQ(daemon_->log().find("driver gatt-cert-server: probe"), std::string::npos);
}

// The option takes the interface name as a separate argument, and the daemon then turns down the
// registration of that interface.
class CertWithRefusedInterface : public CertTest {
    std::vector<std::string> DaemonOptions() const override {
        return {"--refuse-interface", "org.bluez.Cert"};
    }
};

// Covers a failure halfway through init: the interface is refused, so the driver must not be
// registered either and init returns -1.
TEST_F(CertWithRefusedInterface, InitFailsWithoutRegisteringTheDriver) {
    EXPECT_TRUE(WaitForLog(ErrorLine("D-Bus failed to register org.bluez.Cert interface")));
    EXPECT_EQ(LogCount("bluetoothd-sim: plugin cert init failed: -1"), 1) << daemon_->log();
    EXPECT_EQ(LogCount(DebugLine("cert_server_init", "Registered interface org.bluez.Cert on")), 0);
    EXPECT_EQ(LogCount("bluetoothd-sim: driver gatt-cert-server registered"), 0);
    EXPECT_FALSE(StartCertification("small", 0).ok());
    // The plug-in is gone; had its driver stayed registered, this probe would call into it.
    EXPECT_TRUE(daemon_->add_adapter(kSecondAdapter, kSecondAddress).ok());
    // Removes the adapter as well as adding it, since a driver that was left registered could be
    // called at both moments.
    EXPECT_TRUE(daemon_->remove_adapter(kSecondAdapter).ok());
    EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
}

// ---- StartCertification and StopCertification --------------------------------------------------

TEST_F(CertTest, DatabaseNamesCompareWithoutCase) {
    struct Case {
        const char* name;
        const char* installer;
        std::size_t attributes;
    };
    // All eight installations run in one daemon, one after another. The attribute counts must stay
    // at 15, 67 and 17, so each installation replaces the one before and adds nothing to it.
    const Case cases[] = {
        {"small", "register_small_database", 15},    {"SMALL", "register_small_database", 15},
        {"sMaLl", "register_small_database", 15},    {"large1", "register_large_database_1", 67},
        {"LARGE1", "register_large_database_1", 67}, {"db1", "register_db1_database", 17},
        {"DB1", "register_db1_database", 17},        {"Db1", "register_db1_database", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the call because the log keeps the lines of earlier cases: for "sMaLl" two
        // installer lines are already there, and the wait below is for the third.
        int installed = LogCount(DebugLine(c.installer, ""));
        BusClient::Reply reply = StartCertification(c.name, 3);
        ASSERT_TRUE(reply.ok()) << reply.error_name;
        // The log shows the name as the caller spelled it, so "small" and "SMALL" give different
        // lines and each is expected once.
        EXPECT_EQ(
            LogCount(DebugLine("start_cert", std::string(" db_name=") + c.name + ", quirks=3")), 1);
        EXPECT_TRUE(WaitForLog(DebugLine(c.installer, ""), installed + 1));
        // The server state reads "empty" while a test database is in place; it is "normal" before
        // an installation and again after a stop.
        EXPECT_EQ(gatt_->server(kAdapter)->state, "empty");
        EXPECT_EQ(Database().size(), c.attributes);
    }
}

TEST_F(CertTest, QuirksAreLoggedAsSignedNumbers) {
    // The quirks travel as an unsigned 32-bit number but are logged as signed, so 0xFFFFFFFF
    // appears as -1.
    ASSERT_TRUE(StartCertification("db1", 0xFFFFFFFFu).ok());
    EXPECT_EQ(LogCount(DebugLine("start_cert", " db_name=db1, quirks=-1")), 1);
    // Even with every quirk bit set, db1 puts its two link-only values at 0x0022 and 0x0025.
    EXPECT_EQ(LogCount(DebugLine("register_service_brle", " BR/EDR only handle=0x0022")), 1);
    EXPECT_EQ(LogCount(DebugLine("register_service_brle", "LE only handle=0x0025")), 1);
}

TEST_F(CertTest, AnUnknownNameIsRefusedAndChangesNothing) {
    ASSERT_TRUE(StartCertification("large1", 0x7F).ok());
    ConnectPeer(kAdapter, kPeer);
    // In a client configuration, bit 0x0001 turns on notifications and bit 0x0002 indications, so
    // 0x0003 enables both. It is set before the refused calls to show below that they leave it
    // working.
    ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, 0x0063, 0x0003).ok());
    std::vector<Att> before = Database();
    // Near misses of the valid names: shorter, longer, with a trailing blank, and empty. Apart
    // from case, the whole name has to match; neither a prefix nor a trimmed name is accepted.
    for (const char* name : {"db2", "", "small ", "smal", "large", "large10", "db", "large_1"}) {
        SCOPED_TRACE(name);
        BusClient::Reply reply = StartCertification(name, 5);
        EXPECT_EQ(reply.error_name, kInvalidArguments);
        EXPECT_EQ(reply.error_message, "Invalid arguments in method call");
        // Compared after each refusal, because the name has to be turned down before the installed
        // database is taken away.
        expect_database(before, Database());
    }
    // One error line for each of the eight names.
    EXPECT_EQ(LogCount(ErrorLine("Invalid DB name")), 8);
    // The handles of the last installation stay: the test values still go to 0x0011 through the
    // configuration 0x0063.
    ASSERT_TRUE(gatt_->clear_deliveries(kAdapter).ok());
    // Neither call takes a handle. Both rely on what the large1 installation left in the plug-in,
    // so a refused name that reset those handles would show up here.
    ASSERT_TRUE(TestNotification().ok());
    ASSERT_TRUE(TestIndication().ok());
    auto deliveries = gatt_->deliveries(kAdapter);
    EXPECT_TRUE(delivered(deliveries, kPeer, "notification", 0x0011))
        << describe_deliveries(deliveries);
    EXPECT_TRUE(delivered(deliveries, kPeer, "indication", 0x0011))
        << describe_deliveries(deliveries);
}

TEST_F(CertTest, CallsWithOtherArgumentsNeverReachTheHandler) {
    struct Case {
        const char* what;
        // Adds the arguments of the case to an otherwise complete method call, so the cases differ
        // only in their signature.
        std::function<void(DBusMessage*)> append;
    };
    // The lambdas capture these two by reference, and libdbus takes the addresses of the values to
    // append, so both must live until the loop below has run.
    const char* name = "small";
    dbus_uint32_t quirks = 0;
    const Case cases[] = {
        {"no arguments", [](DBusMessage*) {}},
        {"the name only",
         [&](DBusMessage* m) {
             dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
         }},
        {"the quirks first",
         [&](DBusMessage* m) {
             dbus_message_append_args(m, DBUS_TYPE_UINT32, &quirks, DBUS_TYPE_STRING, &name,
                                      DBUS_TYPE_INVALID);
         }},
        {"an extra argument",
         [&](DBusMessage* m) {
             dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &quirks,
                                      DBUS_TYPE_UINT32, &quirks, DBUS_TYPE_INVALID);
         }},
        {"a signed number",
         [&](DBusMessage* m) {
             // The value 0 would be the same either way; only the type code differs, signed
             // instead of unsigned, and that alone must be enough for a refusal.
             dbus_int32_t number = 0;
             dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INT32, &number,
                                      DBUS_TYPE_INVALID);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto call =
            addons::sim::MethodCall("org.bluez", "/", "org.bluez.Cert", "StartCertification");
        c.append(call.get());
        BusClient::Reply reply = tester_->call(call.get());
        EXPECT_EQ(reply.error_name, kInvalidArguments);
    }
    // No start_cert line may appear for any case, which shows that the arguments were refused
    // before the handler ran. The state check then confirms that nothing was installed.
    EXPECT_EQ(daemon_->log().find("start_cert()"), std::string::npos);
    EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
}

TEST_F(CertTest, StopCertificationGivesTheNormalDatabaseBack) {
    // The daemon's own database, saved before anything is installed, is what each later stop has
    // to restore. It must not be empty, or the comparisons would prove nothing.
    std::vector<Att> normal = Database();
    ASSERT_FALSE(normal.empty());
    // Without an installation it only restarts the server as it was.
    ASSERT_TRUE(StopCertification().ok());
    expect_database(normal, Database());
    EXPECT_EQ(LogCount(DebugLine("__stop_cert", "")), 1);
    for (const char* name : {"small", "db1", "large1"}) {
        SCOPED_TRACE(name);
        // Installs with seven quirk bits set, so the restored database also shows that no changed
        // requirement is left behind.
        ASSERT_TRUE(StartCertification(name, 0x7F).ok());
        ASSERT_TRUE(StopCertification().ok());
        EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
        expect_database(normal, Database());
    }
    // One stop without an installation and three in the loop.
    EXPECT_EQ(LogCount(DebugLine("__stop_cert", "")), 4);
}

// ---- Adapters
// ------------------------------------------------------------------------------------

class CertWithoutAdapter : public CertTest {
    std::vector<std::string> DaemonOptions() const override { return {"--no-adapter"}; }
};

// The methods act on each known adapter in turn, so with none they still reply with success.
// start_cert logs its call, quirks 0x40 as 64, but none of the functions that work on an adapter
// runs.
TEST_F(CertWithoutAdapter, EveryMethodSucceedsAndDoesNothing) {
    IndicationResults results(*bus_);
    EXPECT_TRUE(StartCertification("large1", 0x40).ok());
    EXPECT_TRUE(StopCertification().ok());
    EXPECT_TRUE(TestNotification().ok());
    EXPECT_TRUE(TestIndication().ok());
    EXPECT_EQ(LogCount(DebugLine("start_cert", " db_name=large1, quirks=64")), 1);
    for (const char* function :
         {"register_large_database_1", "__stop_cert", "__test_notification", "__test_indication"}) {
        EXPECT_EQ(LogCount(DebugLine(function, "")), 0) << function;
    }
    // Without an adapter there is no result signal at all. That differs from an adapter where no
    // peer has enabled indications, which does send one, with 0xFF.
    EXPECT_TRUE(results.wait_for(0).empty());

    // An adapter that comes later is probed and keeps its normal database until asked.
    ASSERT_TRUE(daemon_->add_adapter(kAdapter, "00:11:22:33:44:55").ok());
    EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
    // The installation asked for earlier was not remembered for the late adapter; it needs a call
    // of its own.
    ASSERT_TRUE(StartCertification("small", 0).ok());
    EXPECT_EQ(gatt_->server(kAdapter)->state, "empty");
    EXPECT_EQ(Database().size(), 15u);
}

TEST_F(CertTest, TwoAdaptersGetEveryInstallationAndTestInProbeOrder) {
    ASSERT_TRUE(daemon_->add_adapter(kSecondAdapter, kSecondAddress).ok());
    const char* second_peer = "AA:BB:CC:DD:EE:02";
    ConnectPeer(kAdapter, kPeer);
    ConnectPeer(kSecondAdapter, second_peer);

    ASSERT_TRUE(StartCertification("db1", 0).ok());
    // One call runs the installer once per adapter, and both must end up with the same 17
    // attributes.
    EXPECT_EQ(LogCount(DebugLine("register_db1_database", "")), 2);
    expect_database(Database(kAdapter), Database(kSecondAdapter));
    EXPECT_EQ(Database(kSecondAdapter).size(), 17u);

    ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, 0x0026, 0x0003).ok());
    ASSERT_TRUE(gatt_->set_client_config(kSecondAdapter, second_peer, 0x0026, 0x0003).ok());
    // Only the peer on the second adapter gets a status of its own, so the two results can be told
    // apart: 0x00 from the first adapter and 0x13 from the second.
    ASSERT_TRUE(gatt_->set_indication_status(kSecondAdapter, second_peer, 0x13).ok());
    // The collector is set up before the indications are sent, so that no signal is missed.
    IndicationResults results(*bus_);
    ASSERT_TRUE(TestNotification().ok());
    ASSERT_TRUE(TestIndication().ok());
    EXPECT_EQ(LogCount(DebugLine("__test_notification", "")), 2);
    EXPECT_EQ(LogCount(DebugLine("__test_indication", "")), 2);
    // db1 leaves the notify and indicate handles at 0: nothing installed them yet.
    for (const auto& [adapter, peer] :
         {std::pair{kAdapter, kPeer}, std::pair{kSecondAdapter, second_peer}}) {
        // Each adapter is checked with its own peer, because deliveries are recorded per adapter.
        auto deliveries = gatt_->deliveries(adapter);
        EXPECT_TRUE(delivered(deliveries, peer, "notification", 0x0000))
            << adapter << "\n"
            << describe_deliveries(deliveries);
        EXPECT_TRUE(delivered(deliveries, peer, "indication", 0x0000))
            << adapter << "\n"
            << describe_deliveries(deliveries);
    }
    // One result per adapter.
    std::vector<uint8_t> received = results.wait_for(2);
    // Sorted so that the check does not depend on which adapter's result arrives first.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (std::vector<uint8_t>{0x00, 0x13}));

    // A single stop has to reach both adapters.
    ASSERT_TRUE(StopCertification().ok());
    EXPECT_EQ(gatt_->server(kAdapter)->state, "normal");
    EXPECT_EQ(gatt_->server(kSecondAdapter)->state, "normal");
}

TEST_F(CertTest, ARemovedAdapterIsLeftOut) {
    ASSERT_TRUE(daemon_->add_adapter(kSecondAdapter, kSecondAddress).ok());
    ASSERT_TRUE(daemon_->remove_adapter(kSecondAdapter).ok());
    ASSERT_TRUE(StartCertification("small", 0).ok());
    // One installer line means that only the remaining adapter was served. A leftover entry for
    // the removed one would have given a second.
    EXPECT_EQ(LogCount(DebugLine("register_small_database", "")), 1);
    IndicationResults results(*bus_);
    ASSERT_TRUE(TestIndication().ok());
    // One result from the one adapter left. It is 0xFF because no peer is connected to confirm the
    // indication.
    EXPECT_EQ(results.wait_for(1), std::vector<uint8_t>{0xFF});
    // Adding it again probes it again.
    ASSERT_TRUE(daemon_->add_adapter(kSecondAdapter, kSecondAddress).ok());
    ASSERT_TRUE(StartCertification("small", 0).ok());
    // The adapter that came back takes part again in the next installation and gets the full small
    // database.
    EXPECT_EQ(Database(kSecondAdapter).size(), 15u);
}

// ---- The test notification and indication ---------------------------------------------------

TEST_F(CertTest, TestValuesBeforeAnyInstallationUseHandleZero) {
    ConnectPeer(kAdapter, kPeer);
    ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, 0x0000, 0x0003).ok());
    IndicationResults results(*bus_);
    ASSERT_TRUE(TestNotification().ok());
    ASSERT_TRUE(TestIndication().ok());
    EXPECT_EQ(LogCount(DebugLine("__test_notification", "")), 1);
    EXPECT_EQ(LogCount(DebugLine("__test_indication", "")), 1);
    auto deliveries = gatt_->deliveries(kAdapter);
    EXPECT_TRUE(delivered(deliveries, kPeer, "notification", 0x0000))
        << describe_deliveries(deliveries);
    EXPECT_TRUE(delivered(deliveries, kPeer, "indication", 0x0000))
        << describe_deliveries(deliveries);
    EXPECT_EQ(results.wait_for(1), std::vector<uint8_t>{0x00});
}

// The plug-in keeps its handles from one installation to the next, so the order of the steps
// matters. After large1 the values go to 0x0011 through 0x0063; small then moves the configuration
// to 0x0023 but leaves 0x0011 as it was, and db1 moves it on to 0x0026. If db1 came first, the
// value handle would still be 0.
TEST_F(CertTest, TestValuesFollowTheHandlesOfTheInstallations) {
    ConnectPeer(kAdapter, kPeer);
    struct Step {
        const char* database;
        uint16_t ccc;     // where the peer enables both
        uint16_t handle;  // where the test values go
    };
    // large1 sets the value handle; small and db1 only move the configuration.
    const Step steps[] = {
        {"large1", 0x0063, 0x0011},
        {"small", 0x0023, 0x0011},
        {"db1", 0x0026, 0x0011},
        {"large1", 0x0063, 0x0011},
    };
    // Lives through all the steps, so the results add up and each step expects one more than the
    // step before.
    IndicationResults results(*bus_);
    std::size_t indications = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.database);
        ASSERT_TRUE(StartCertification(step.database, 0).ok());
        // Drops what the previous step delivered, so the checks below count this step alone.
        ASSERT_TRUE(gatt_->clear_deliveries(kAdapter).ok());
        // A configuration elsewhere than the plug-in's handle_ccc gets nothing.
        ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, step.ccc, 0x0000).ok());
        // Only the notification is tried while the peer has both turned off. An indication would
        // still send a result, 0xFF, and upset the running count.
        ASSERT_TRUE(TestNotification().ok());
        EXPECT_TRUE(gatt_->deliveries(kAdapter).empty());

        ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, step.ccc, 0x0003).ok());
        ASSERT_TRUE(TestNotification().ok());
        ASSERT_TRUE(TestIndication().ok());
        ++indications;
        auto deliveries = gatt_->deliveries(kAdapter);
        EXPECT_TRUE(delivered(deliveries, kPeer, "notification", step.handle))
            << describe_deliveries(deliveries);
        EXPECT_TRUE(delivered(deliveries, kPeer, "indication", step.handle))
            << describe_deliveries(deliveries);
        // Exactly one notification and one indication, so nothing was sent twice or to another
        // handle as well.
        EXPECT_EQ(deliveries.size(), 2u) << describe_deliveries(deliveries);
        EXPECT_EQ(results.wait_for(indications).size(), indications);
    }
}

TEST_F(CertTest, EachIndicationResultCarriesTheDaemonStatusAsItsByte) {
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    ConnectPeer(kAdapter, kPeer);
    // 0x0002 enables indications only, which is all this test sends.
    ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, 0x0063, 0x0002).ok());
    IndicationResults results(*bus_);
    std::vector<uint8_t> expected;
    for (uint8_t status : {0x00, 0x01, 0x0E, 0x7F, 0x80, 0xFE}) {
        SCOPED_TRACE(int(status));
        ASSERT_TRUE(gatt_->set_indication_status(kAdapter, kPeer, status).ok());
        ASSERT_TRUE(TestIndication().ok());
        expected.push_back(status);
        // Compares the full list each time, so a result that is lost, repeated, changed or out of
        // order fails at the status where it happens.
        EXPECT_EQ(results.wait_for(expected.size()), expected);
        // The log shows the status in decimal, so 0x0E is looked for as "14" and 0xFE as "254".
        EXPECT_TRUE(WaitForLog(DebugLine("ind_result_cb", std::to_string(status))));
    }
    // Each result is logged, then whether the signal went out: six times "1", once the status.
    EXPECT_TRUE(WaitForLog(DebugLine("ind_result_cb", "1"), 7));
    // A signal that could not be sent would log a "0" too, so a count of one also shows that every
    // signal so far went out.
    EXPECT_EQ(LogCount(DebugLine("ind_result_cb", "0")), 1);  // the status 0x00

    // No peer enabled: the daemon reports 0xFF, and that is what the signal says.
    ASSERT_TRUE(gatt_->set_client_config(kAdapter, kPeer, 0x0063, 0x0000).ok());
    // With the configuration cleared nobody can confirm the indication, but a result signal must
    // still come, or a tester waiting for it would never learn the outcome.
    ASSERT_TRUE(TestIndication().ok());
    expected.push_back(0xFF);
    EXPECT_EQ(results.wait_for(expected.size()), expected);
    EXPECT_TRUE(WaitForLog(DebugLine("ind_result_cb", "255")));
    // Counted over the whole test: every signal had the expected form, the 0xFF one included.
    EXPECT_EQ(results.malformed(), 0);
}

TEST_F(CertTest, OneResultPerIndicationWhateverThePeers) {
    ASSERT_TRUE(StartCertification("small", 0).ok());
    const char* peers[] = {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"};
    for (const char* peer : peers) {
        ConnectPeer(kAdapter, peer);
        ASSERT_TRUE(gatt_->set_client_config(kAdapter, peer, 0x0023, 0x0002).ok());
    }
    // The failing status is given to the middle peer, so a result taken simply from the first or
    // the last peer would not be 0x0E.
    ASSERT_TRUE(gatt_->set_indication_status(kAdapter, peers[1], 0x0E).ok());
    IndicationResults results(*bus_);
    ASSERT_TRUE(TestIndication().ok());
    // Three peers each get their own indication, but the single call on one adapter gives a single
    // result.
    EXPECT_EQ(gatt_->deliveries(kAdapter).size(), 3u);
    EXPECT_EQ(results.wait_for(1), std::vector<uint8_t>{0x0E});
}

}  // namespace
}  // namespace cert_test
