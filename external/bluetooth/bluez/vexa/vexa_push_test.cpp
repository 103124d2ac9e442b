// Notifications, indications and their results, and the transmit power of Low Energy devices as
// they connect.
#include <string>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

// The tests that need a subscribed peer begin with StartWithPeer. The two transmit power tests do
// their own setup instead, because there the moment a device connects, relative to registration,
// is what is being tested.
class VexaPush : public VexaTest {
protected:
    // Registered, the sample service laid out, kPeer connected over Low Energy with both
    // notifications and indications of kValue on.
    void StartWithPeer() {
        // A fatal failure inside a helper only returns from that helper, so each one is wrapped;
        // otherwise the test would go on with a half-built setup.
        ASSERT_NO_FATAL_FAILURE(StartRegistered());
        ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
        peer_path_ = AddDevice("", kPeer, "le-public");
        // 0x0003 sets both client configuration bits: 0x0001 for notifications and 0x0002 for
        // indications.
        ASSERT_TRUE(gatt().set_client_config("", kPeer, kCcc, 0x0003).ok());
        // Tests compare the delivery list with exact counts, so it has to be empty when they
        // start.
        ASSERT_TRUE(gatt().clear_deliveries().ok());
    }
    // Path that results are expected to name as their device. It stays empty in tests that do not
    // call StartWithPeer.
    std::string peer_path_;
};

TEST_F(VexaPush, NotificationsReachSubscribedPeersAndTheCountComesBack) {
    ASSERT_NO_FATAL_FAILURE(StartWithPeer());
    AddDevice("", kOtherPeer, "le-public");  // connected, not subscribed
    struct Case {
        const char* address;
        uint32_t sent;
    } cases[] = {{kPeer, 1}, {kAnyPeer, 1}, {kOtherPeer, 0}, {"00:00:00:00:00:01", 0}};
    size_t delivered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        size_t mark = Mark();
        BusClient::Reply reply =
            app().call(send_notification_call(path(), c.address, kValue, kCcc, {0x12, 0x34}).get());
        EXPECT_EQ(reply_number(reply), c.sent) << reply.error_name;
        EXPECT_EQ(std::string(dbus_message_get_signature(reply.message.get())), "u");
        EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_send_notification",
                                                 "Notification: handle=0x102, "
                                                 "handle_ccc=0x103, sent = " +
                                                     std::to_string(c.sent))))
            << LogSince(mark);
        delivered += c.sent;
    }
    auto deliveries = gatt().deliveries();
    ASSERT_EQ(deliveries.size(), delivered);
    for (const auto& delivery : deliveries) {
        EXPECT_EQ(delivery.address, kPeer);
        EXPECT_EQ(delivery.kind, "notification");
        EXPECT_EQ(delivery.handle, kValue);
        EXPECT_EQ(delivery.value, (Bytes{0x12, 0x34}));
    }
    EXPECT_TRUE(app().calls("IndicationResult").empty());
}

TEST_F(VexaPush, IndicationResultCarriesTheCallersValueAndThePeersStatus) {
    ASSERT_NO_FATAL_FAILURE(StartWithPeer());
    struct Case {
        uint8_t status;
        uint32_t user_value;
    } cases[] = {{0x00, 7}, {0x13, 0xFFFFFFFF}, {0x00, 0}};
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "user value " << c.user_value);
        ASSERT_TRUE(gatt().set_indication_status("", kPeer, c.status).ok());
        size_t mark = Mark();
        BusClient::Reply reply = app().call(
            send_indication_call(path(), kPeer, kValue, kCcc, {0x56}, c.user_value).get());
        EXPECT_EQ(reply_number(reply), 1u) << reply.error_name;
        ASSERT_TRUE(app().wait_for_calls("IndicationResult", ++n));
        auto result = app().calls("IndicationResult").back();
        EXPECT_EQ(result.device, peer_path_);
        EXPECT_EQ(result.user_value, c.user_value);
        EXPECT_EQ(result.byte, c.status);
        EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_send_indication",
                                                 "Indication: handle=0x102, handle_ccc=0x103, "
                                                 "sent = 1")))
            << LogSince(mark);
        EXPECT_TRUE(LoggedSince(mark, debug_line("ind_result_cb", std::to_string(c.status))));
    }
    auto deliveries = gatt().deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].kind, "indication");
    EXPECT_EQ(deliveries[0].value, (Bytes{0x56}));
}

// The daemon completes an indication that reached nobody with status 0xFF and no device: the
// result is dropped, and its data is freed all the same (the sanitizer build's leak check at
// the stand-in's exit says so).
TEST_F(VexaPush, AnIndicationForNobodyLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(StartWithPeer());
    size_t mark = Mark();
    BusClient::Reply reply = app().call(
        send_indication_call(path(), "00:00:00:00:00:01", kValue, kCcc, {0x56}, 9).get());
    EXPECT_EQ(reply_number(reply), 0u) << reply.error_name;
    EXPECT_TRUE(LoggedSince(mark, debug_line("ind_result_cb", "255"))) << LogSince(mark);
    EXPECT_TRUE(LoggedSince(mark, error_line("ind_result_cb", "Invalid device path")));
    EXPECT_TRUE(app().calls("IndicationResult").empty());
    ExpectCleanExit();
}

TEST_F(VexaPush, TransmitPowerIsReadOnConnectionButSentOnlyOnceRegistered) {
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t mark = Mark();
    const std::string early = AddDevice("", kPeer, "le-public", -20);
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "path " + early)))
        << LogSince(mark);
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "property Connected")));
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "Connected 1")));
    EXPECT_TRUE(LoggedSince(mark, " to -20"));
    EXPECT_TRUE(LoggedSince(
        mark, debug_line("tx_power_read_cb", "Updating tx power level signal of dev 0x")));
    EXPECT_TRUE(LoggedSince(mark, error_line("tx_power_read_cb", "Not registered")));

    BusClient::Reply reply = app().call(register_call(path(), kAgentPath).get());
    ASSERT_TRUE(empty_return(reply));
    const std::string later = AddDevice("", kOtherPeer, "le-random", -20);
    ASSERT_TRUE(app().wait_for_calls("TxPower", 1));
    auto calls = app().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].device, later);
    EXPECT_EQ(calls[0].byte, 0xEC);
}

TEST_F(VexaPush, TransmitPowerGoesOnlyForLowEnergyConnections) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    // Events that must not lead to a call, each seen by the plug-in before the next.
    size_t mark = Mark();
    AddDevice("", "AA:BB:CC:DD:EE:10", "bredr", -5);
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "Connected 1")))
        << LogSince(mark);
    const std::string le = AddDevice("", kPeer, "le-public", -6);
    ASSERT_TRUE(app().wait_for_calls("TxPower", 1));
    EXPECT_EQ(app().calls("TxPower")[0].device, le);
    EXPECT_EQ(app().calls("TxPower")[0].byte, 0xFA);

    mark = Mark();
    ASSERT_TRUE(daemon().disconnect_device("", kPeer).ok());
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "Connected 0")));
    ASSERT_TRUE(daemon().emit_device_property("", kPeer, "Paired", true).ok());
    EXPECT_TRUE(LoggedSince(mark, debug_line("handle_property_change", "property Paired")));
    // "Connected" whose value is not a boolean: refused, not read as one.
    MessagePtr odd = addons::sim::MethodCall("org.bluez", "/org/bluez/sim", "org.bluez.sim.Control",
                                             "EmitDeviceProperty");
    {
        const char* adapter = "";
        const char* address = kPeer;
        const char* name = "Connected";
        const char* text = "yes";
        DBusMessageIter iter;
        DBusMessageIter variant;
        dbus_message_iter_init_append(odd.get(), &iter);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &adapter);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &address);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &name);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
        dbus_message_iter_close_container(&iter, &variant);
    }
    ASSERT_TRUE(daemon().control().call(odd.get()).ok());
    EXPECT_TRUE(LoggedSince(
        mark, "bluetoothd-sim: error: Unexpected signature in device PropertyChanged signal"))
        << LogSince(mark);

    // Levels as bytes: each a new connection of the same device.
    struct Case {
        int level;
        uint8_t byte;
    } cases[] = {{-128, 0x80}, {-1, 0xFF}, {0, 0x00}, {127, 0x7F}};
    size_t n = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_TRUE(daemon().set_tx_power("", kPeer, c.level).ok());
        ASSERT_TRUE(daemon().connect_device("", kPeer).ok());
        ASSERT_TRUE(app().wait_for_calls("TxPower", ++n));
        auto call = app().calls("TxPower").back();
        EXPECT_EQ(call.device, le);
        EXPECT_EQ(call.byte, c.byte);
        ASSERT_TRUE(daemon().disconnect_device("", kPeer).ok());
    }
    EXPECT_EQ(app().calls().size(), n);
}

}  // namespace
}  // namespace vexa_test
