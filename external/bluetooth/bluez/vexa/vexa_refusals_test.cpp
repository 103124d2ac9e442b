// Every argument the methods refuse, with its log line and error reply; nothing changes.
#include <string>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

using VexaRefusals = VexaTest;

TEST_F(VexaRefusals, RefusesEveryBadArgumentAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
    AddDevice("", kPeer, "le-public");
    ASSERT_TRUE(gatt().set_client_config("", kPeer, kCcc, 0x0003).ok());
    const std::string p = path();
    struct Case {
        const char* what;
        MessagePtr call;
        const char* function;
        const char* line;
        const char* error = "org.bluez.Error.InvalidArguments";
    };
    Case cases[] = {
        {"no items", find_available_call(p, uuid16(0x180F), 0), "vexa_find_available",
         "Invalid nitems: 0"},
        {"3-byte uuid", find_available_call(p, {1, 2, 3}, 1), "vexa_find_available",
         "Invalid uuid size: 3"},
        {"empty uuid", find_available_call(p, {}, 1), "vexa_find_available",
         "Invalid uuid size: 0"},
        {"17-byte uuid", find_available_call(p, Bytes(17, 1), 1), "vexa_find_available",
         "Invalid uuid size: 17"},
        {"handle 0", add_attribute_call(p, 0, uuid16(0x2A19), 0, 0, {1}, false),
         "vexa_add_attribute", "Invalid arguments"},
        {"read requirement 4", add_attribute_call(p, 0x0300, uuid16(0x2A19), 4, 0, {1}, false),
         "vexa_add_attribute", "Invalid arguments"},
        {"write requirement 4", add_attribute_call(p, 0x0300, uuid16(0x2A19), 0, 4, {1}, false),
         "vexa_add_attribute", "Invalid arguments"},
        {"requirement 2^32-1",
         add_attribute_call(p, 0x0300, uuid16(0x2A19), 0xFFFFFFFF, 0, {1}, false),
         "vexa_add_attribute", "Invalid arguments"},
        {"3-byte attribute type", add_attribute_call(p, 0x0300, {1, 2, 3}, 0, 0, {1}, false),
         "vexa_add_attribute", "Invalid uuid size: 3"},
        {"taken handle", add_attribute_call(p, kValue, uuid16(0x2A19), 0, 0, {1}, true),
         "vexa_add_attribute", "attrib_db_add failed", "org.bluez.Error.Failed"},
        // The address is looked at first, even when the handles are wrong too.
        {"not an address", send_notification_call(p, "AA:BB:CC:DD:EE", 0, 0, {}),
         "vexa_send_notification", "Invalid bdaddr"},
        {"notification handle 0", send_notification_call(p, kPeer, 0, kCcc, {1}),
         "vexa_send_notification", "Invalid arguments"},
        {"notification ccc 0", send_notification_call(p, kPeer, kValue, 0, {1}),
         "vexa_send_notification", "Invalid arguments"},
        {"empty notification", send_notification_call(p, kPeer, kValue, kCcc, {}),
         "vexa_send_notification", "Invalid arguments"},
        {"indication to no address", send_indication_call(p, "peer", 0, 0, {}, 7),
         "vexa_send_indication", "Invalid bdaddr"},
        {"indication handle 0", send_indication_call(p, kPeer, 0, kCcc, {1}, 7),
         "vexa_send_indication", "Invalid arguments"},
        {"indication ccc 0", send_indication_call(p, kPeer, kValue, 0, {1}, 7),
         "vexa_send_indication", "Invalid arguments"},
        {"empty indication", send_indication_call(p, kPeer, kValue, kCcc, {}, 7),
         "vexa_send_indication", "Invalid arguments"},
        {"sdp handle 0", register_sdp_call(p, 0, "Sample"), "vexa_register_sdp",
         "Invalid arguments"},
        {"sdp without a name", register_sdp_call(p, kService, ""), "vexa_register_sdp",
         "Invalid arguments"},
    };
    const auto before = gatt().attributes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = Mark();
        BusClient::Reply reply = app().call(c.call.get());
        EXPECT_EQ(reply.error_name, c.error);
        EXPECT_TRUE(LoggedSince(mark, error_line(c.function, c.line))) << LogSince(mark);
    }
    auto after = gatt().attributes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].handle, before[i].handle);
        EXPECT_EQ(after[i].value, before[i].value);
        EXPECT_EQ(after[i].read_cb, before[i].read_cb);
    }
    EXPECT_TRUE(gatt().deliveries().empty());
    auto server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->sdp.empty());
    EXPECT_TRUE(app().calls("IndicationResult").empty());
    // The taken handle's refusal carries the daemon operation's name.
    BusClient::Reply taken =
        app().call(add_attribute_call(p, kValue, uuid16(0x2A19), 0, 0, {1}, false).get());
    EXPECT_EQ(taken.error_message, "attrib_db_add");
}

// The dispatcher passes only exact signatures, so a call that does not fit never reaches a
// handler.
TEST_F(VexaRefusals, CallsOfAnotherSignatureNeverReachTheHandlers) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    MessagePtr call = vexa_call(path(), "FindAvailable");
    dbus_uint32_t count = 3;
    dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &count, DBUS_TYPE_INVALID);
    size_t mark = Mark();
    BusClient::Reply reply = app().call(call.get());
    EXPECT_EQ(reply.error_name, "org.bluez.Error.InvalidArguments");
    daemon().process().read_for(200ms);
    EXPECT_EQ(CountSince(mark, "vexa_find_available()"), 0u) << LogSince(mark);
}

}  // namespace
}  // namespace vexa_test
