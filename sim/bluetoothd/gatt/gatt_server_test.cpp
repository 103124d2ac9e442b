// One adapter's GATT server in-process: start and stop with the normal database, SDP records,
// which peers notifications and indications reach, and what becomes of pending indications
// when the adapter goes.
#include "gatt/gatt_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "bt_uuid.h"
#include "btd_objects.h"

namespace addons::bluetoothd {
namespace {

// The fixture adds all three as connected, so an address missing from a result was left out for
// its configuration or its address, not its link.
constexpr const char kA[] = "AA:BB:CC:DD:EE:01";
constexpr const char kB[] = "AA:BB:CC:DD:EE:02";
constexpr const char kC[] = "AA:BB:CC:DD:EE:03";

// What a callback reported. The calls count is needed because status 0 with no device are also the
// starting values and would not show whether it ran.
struct Outcome {
    int calls = 0;
    uint8_t status = 0;
    btd_device* device = nullptr;
};

// The last argument is the Outcome passed as user_data, so that object has to live until the
// indication completes.
void on_indication(uint8_t status, gpointer, btd_device* device, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    ++outcome->calls;
    outcome->status = status;
    outcome->device = device;
}

// Runs the server on a bare Adapter with no daemon behind it, so pending indications stay put
// until a test calls complete() or destroys the adapter.
class GattServerTest : public ::testing::Test {
protected:
    GattServerTest() : adapter_(std::make_unique<Adapter>("hci0", "00:11:22:33:44:55", "/x")) {
        for (const char* address : {kA, kB, kC}) {
            RemoteDevice device;
            device.address = address;
            device.connected = true;
            adapter_->add_device(device);
        }
    }

    // Asks the adapter each time instead of keeping a reference; the first call is what creates
    // the server.
    GattServer& server() { return adapter_->gatt(); }
    // Dereferences the lookup unchecked, so only the three addresses above may be passed. The
    // reference is to the adapter's own device, so changes to it take effect in the server.
    RemoteDevice& peer(const char* address) { return *adapter_->find_device(address); }
    std::vector<uint16_t> Handles() {
        std::vector<uint16_t> handles;
        for (const attribute* a : server().database().records()) handles.push_back(a->handle);
        return handles;
    }
    // ATT_NONE on both sides puts no requirement on reads or writes, so results depend on handle,
    // type and value alone.
    attribute* Add(uint16_t handle, uint16_t type, std::vector<uint8_t> value = {}) {
        bt_uuid_t uuid;
        bt_uuid16_create(&uuid, type);
        return server().database().add(handle, uuid, ATT_NONE, ATT_NONE, value.data(),
                                       value.size());
    }
    // Clears the queue's deliveries after copying the addresses, so each call reports only what
    // was sent since the last one.
    std::vector<std::string> DeliveredTo() {
        std::vector<std::string> peers;
        for (const Delivery& d : server().queue().deliveries()) peers.push_back(d.address);
        server().queue().clear_deliveries();
        return peers;
    }

    // Held by pointer so that a test can destroy the adapter, and the server with it, while its
    // own variables are still alive.
    std::unique_ptr<Adapter> adapter_;
};

TEST_F(GattServerTest, StartsNormalAndRestartsEmptyOrNormal) {
    const std::vector<uint16_t> normal = {1, 2, 3, 4, 5, 6, 7, 0x10, 0x11, 0x12, 0x13};
    EXPECT_EQ(server().state(), GattState::kNormal);
    EXPECT_EQ(Handles(), normal);
    const attribute* name = server().database().find(0x0003);
    // The value is stored without a terminating NUL, so the string is built with its length. The
    // text is the adapter's name from the fixture.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name->data), name->len), "hci0");

    // Set only to show that stop() drops it: the lookup below must find nothing, not a stored 0.
    server().client_configs().set(kA, 0x13, 2);
    server().stop();
    EXPECT_EQ(server().state(), GattState::kStopped);
    EXPECT_TRUE(Handles().empty());
    EXPECT_EQ(server().client_configs().get(kA, 0x13), std::nullopt);

    server().start(true);
    EXPECT_EQ(server().state(), GattState::kEmpty);
    EXPECT_TRUE(Handles().empty());
    // A leftover for the restart to replace: 0x0020 is not among the normal handles, so it would
    // show in the list if start() did not clear first.
    Add(0x20, 0x2800, {0x0B, 0xA0});

    // Starting while running replaces the database.
    server().start(false);
    EXPECT_EQ(server().state(), GattState::kNormal);
    EXPECT_EQ(Handles(), normal);
    EXPECT_EQ(gatt_state_name(server().state()), std::string("normal"));
}

TEST_F(GattServerTest, TheNormalDatabaseServesItsValuesAsAPeerReadsThem) {
    // UUIDs travel low byte first: 00 18 is 0x1800, generic access.
    EXPECT_EQ(server().read(peer(kA), 0x0001, 0).value, (std::vector<uint8_t>{0x00, 0x18}));
    // A characteristic declaration reads as properties, value handle, type: 02 is read, 03 00 is
    // handle 0x0003 and 00 2A is 0x2A00. The one at 0x0011 decodes the same way to indicate,
    // 0x0012 and 0x2A05.
    EXPECT_EQ(server().read(peer(kA), 0x0002, 0).value,
              (std::vector<uint8_t>{0x02, 0x03, 0x00, 0x00, 0x2A}));
    EXPECT_EQ(server().read(peer(kA), 0x0011, 0).value,
              (std::vector<uint8_t>{0x20, 0x12, 0x00, 0x05, 0x2A}));
    EXPECT_EQ(server().read(peer(kA), 0x0012, 0).error, 0x02);  // indicated only
    // 0x03 is ATT's write not permitted, and the 0x02 above is read not permitted.
    EXPECT_EQ(server().write(peer(kA), 0x0003, {'x'}), 0x03);
    EXPECT_EQ(server().write(peer(kA), 0x0013, {0x02, 0x00}), 0);
    // The write is kept for the peer that made it: A reads back 02 00 while B still sees the
    // descriptor's stored zeros.
    EXPECT_EQ(server().read(peer(kA), 0x0013, 0).value, (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(server().read(peer(kB), 0x0013, 0).value, (std::vector<uint8_t>{0x00, 0x00}));
}

TEST_F(GattServerTest, SdpRecordsNeedAPrimaryServiceDeclaration) {
    Add(0x20, 0x2800, {0x0B, 0xA0});
    // 0x2801 declares a secondary service, which looks much the same but must not get a record.
    Add(0x30, 0x2801, {0x0D, 0xA0});
    uint32_t first = server().create_sdp(0x20, "Test");
    EXPECT_GE(first, 0x10000u);
    uint32_t normal = server().create_sdp(0x01, "Generic Access");
    // Numbers are handed out in sequence, whatever the order of the service handles.
    EXPECT_EQ(normal, first + 1);
    EXPECT_EQ(server().create_sdp(0x30, "secondary"), 0u);
    EXPECT_EQ(server().create_sdp(0x21, "nothing there"), 0u);
    ASSERT_EQ(server().sdp_records().size(), 2u);
    EXPECT_EQ(server().sdp_records()[0].service, 0x20);
    EXPECT_EQ(server().sdp_records()[0].name, "Test");
    EXPECT_TRUE(server().free_sdp(first));
    // A record can be freed once; the second try finds nothing and says so.
    EXPECT_FALSE(server().free_sdp(first));
    ASSERT_EQ(server().sdp_records().size(), 1u);
    EXPECT_EQ(server().sdp_records()[0].record, normal);
    // Records outlive a restart of the server: they are freed only on request.
    server().start(true);
    EXPECT_EQ(server().sdp_records().size(), 1u);
}

TEST_F(GattServerTest, InvalidationsAreCounted) {
    server().invalidate();
    server().invalidate();
    EXPECT_EQ(server().invalidations(), 2u);
}

TEST_F(GattServerTest, NotificationsReachConnectedPeersWhoseConfigurationEnablesThem) {
    constexpr uint16_t kCcc = 0x23;
    Add(kCcc, 0x2902, {0x00, 0x00});
    const uint8_t value[] = {0x42};
    // Nobody enabled anything yet.
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, kCcc, value, 1), 0);

    // A and C carry the notification bit and B only the indication bit, so a notification to
    // everyone reaches two. B gets none even when it is named.
    server().client_configs().set(kA, kCcc, kNotificationsEnabled);
    server().client_configs().set(kB, kCcc, kIndicationsEnabled);
    server().client_configs().set(kC, kCcc, kNotificationsEnabled | kIndicationsEnabled);
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, kCcc, value, 1), 2);
    EXPECT_EQ(DeliveredTo(), (std::vector<std::string>{kA, kC}));
    EXPECT_EQ(server().queue_notification(kC, 0x22, kCcc, value, 1), 1);
    EXPECT_EQ(DeliveredTo(), (std::vector<std::string>{kC}));
    EXPECT_EQ(server().queue_notification(kB, 0x22, kCcc, value, 1), 0);
    // A configuration of another descriptor does not count.
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, 0x26, value, 1), 0);

    // C keeps its configuration, but a disconnected peer is passed over, which leaves A alone.
    peer(kC).connected = false;
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, kCcc, value, 1), 1);
    ASSERT_EQ(server().queue().deliveries().size(), 1u);
    const Delivery& d = server().queue().deliveries()[0];
    EXPECT_EQ(d.address, kA);
    EXPECT_EQ(d.kind, "notification");
    EXPECT_EQ(d.handle, 0x22);
    EXPECT_EQ(d.value, std::vector<uint8_t>{0x42});
}

TEST_F(GattServerTest, ADescriptorsStoredValueConfiguresPeersThatWroteNothing) {
    Add(0x23, 0x2902, {0x03, 0x00});
    Add(0x24, 0xB004, {0x03, 0x00});  // not a client configuration: no effect
    // B has written 0 itself, and that outranks the 0x0003 stored in the descriptor. A and C wrote
    // nothing and take the stored value.
    server().client_configs().set(kB, 0x23, 0);
    const uint8_t value[] = {1};
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, 0x23, value, 1), 2);
    EXPECT_EQ(DeliveredTo(), (std::vector<std::string>{kA, kC}));
    EXPECT_EQ(server().queue_notification(kAnyPeer, 0x22, 0x24, value, 1), 0);
}

TEST_F(GattServerTest, IndicationsCompleteWithTheReachedPeersAnswers) {
    // No attribute exists at 0x0023 in this test; a peer's own configuration is found before the
    // descriptor is looked for, so that is enough.
    server().client_configs().set(kA, 0x23, kIndicationsEnabled);
    server().client_configs().set(kB, 0x23, kIndicationsEnabled);
    peer(kB).indication_status = 0x80;
    const uint8_t value[] = {7, 8};

    Outcome both;
    EXPECT_EQ(server().queue_indication(kAnyPeer, 0x22, 0x23, value, 2, on_indication, &both), 2);
    // Queuing never runs the callback, even though both peers are connected and could answer at
    // once.
    EXPECT_EQ(both.calls, 0);
    Outcome only_a;
    EXPECT_EQ(server().queue_indication(kA, 0x22, 0x23, value, 2, on_indication, &only_a), 1);
    Outcome nobody;
    EXPECT_EQ(server().queue_indication(kC, 0x22, 0x23, value, 2, on_indication, &nobody), 0);
    Outcome a_leaves;
    EXPECT_EQ(server().queue_indication(kA, 0x22, 0x23, value, 2, on_indication, &a_leaves), 1);
    // Deliveries count peers: 2 + 1 + 0 + 1. The 4 pending below counts calls, one for each
    // queue_indication, including the one that reached nobody.
    EXPECT_EQ(server().queue().deliveries().size(), 4u);
    EXPECT_EQ(server().queue().deliveries()[0].kind, "indication");

    // No loop here: the server completes them when told to.
    EXPECT_EQ(server().queue().pending(), 4u);
    // A's link is looked at on completion, not on queuing, so going away now changes the outcome
    // of indications already sent to it.
    peer(kA).connected = false;
    server().queue().complete();
    EXPECT_EQ(both.calls, 1);
    EXPECT_EQ(both.status, 0xFF);  // A went away before confirming
    EXPECT_EQ(both.device, nullptr);
    EXPECT_EQ(a_leaves.status, 0xFF);

    peer(kA).connected = true;
    Outcome again;
    server().queue_indication(kAnyPeer, 0x22, 0x23, value, 2, on_indication, &again);
    server().queue().complete();
    // With A back, B's 0x80 is the status reported, while the device passed is A, the first peer
    // reached. One callback thus covers both peers.
    EXPECT_EQ(again.status, 0x80);
    EXPECT_EQ(again.device, handle_of(*adapter_, peer(kA)));
    EXPECT_EQ(nobody.status, 0xFF);
    EXPECT_EQ(nobody.device, nullptr);
    // The second complete() ran only what was queued since the first; finished indications are not
    // reported again.
    EXPECT_EQ(only_a.calls, 1);
}

TEST_F(GattServerTest, PendingIndicationsCompleteWhenTheAdapterGoes) {
    server().client_configs().set(kA, 0x23, kIndicationsEnabled);
    const uint8_t value[] = {1};
    Outcome outcome;
    outcome.status = 0;
    server().queue_indication(kA, 0x22, 0x23, value, 1, on_indication, &outcome);
    // Destroying the adapter destroys the server attached to it, whose destructor finishes the
    // pending indication with 0xFF and no device. The outcome is declared in the test body and so
    // is still there to be written.
    adapter_.reset();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0xFF);
    EXPECT_EQ(outcome.device, nullptr);
}

TEST_F(GattServerTest, RemovingAnAttributeDropsItsConfigurations) {
    Add(0x23, 0x2902, {0x00, 0x00});
    server().client_configs().set(kA, 0x23, kNotificationsEnabled);
    EXPECT_TRUE(server().remove(0x23));
    EXPECT_FALSE(server().remove(0x23));
    // The same handle is used again with a stored value of 0. Had A's old setting survived the
    // removal, the check below would find notifications enabled.
    Add(0x23, 0x2902, {0x00, 0x00});
    EXPECT_EQ(server().configuration(kA, 0x23), 0);
}

}  // namespace
}  // namespace addons::bluetoothd
