// The GATT functions of the plug-in interface as a plug-in calls them, in a daemon running its
// main loop on a private bus: argument checks, stale handles, and indication callbacks that run
// exactly once on a later turn of the loop, also when the adapter goes first.
#include <bluetooth/bluetooth.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>

#include "adapter.h"
#include "bt_uuid.h"
#include "btd_objects.h"
#include "btd_plugin.h"
#include "daemon.h"
#include "dbus_ptr.h"
#include "gatt/gatt_server.h"
#include "private_bus.h"

namespace addons::bluetoothd {
namespace {

using namespace std::chrono_literals;

constexpr const char kPeer[] = "AA:BB:CC:DD:EE:01";

// What on_indication saw, reached through user_data. It usually lives on a test's stack, so the
// test must wait for the callback before it goes out of scope.
struct Outcome {
    // A count and not a flag, so that a second callback shows up.
    int calls = 0;
    uint8_t status = 0;
    btd_device* device = nullptr;
    bool inside_call = false;
};

// A callback that finds this true was run from inside queue_indication, which the interface must
// not do.
bool g_queueing = false;  // set while queue_indication runs

void on_indication(uint8_t status, gpointer, btd_device* device, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    ++outcome->calls;
    outcome->status = status;
    outcome->device = device;
    // Once true it stays true, so a later well-timed callback can't hide an early one.
    outcome->inside_call = outcome->inside_call || g_queueing;
}

bt_uuid_t uuid16(uint16_t value) {
    bt_uuid_t uuid;
    bt_uuid16_create(&uuid, value);
    return uuid;
}

class GattExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = sim::PrivateBus::start();
        ASSERT_TRUE(bus_);
        // By address: libdbus remembers the first system bus address a process used.
        connection_.reset(dbus_connection_open_private(bus_->address().c_str(), nullptr));
        ASSERT_TRUE(connection_);
        // dbus_connection_open_private only opens the socket. The bus accepts no other calls until
        // the connection has registered.
        ASSERT_TRUE(dbus_bus_register(connection_.get(), nullptr));
        loop_ = std::make_unique<MainLoop>(connection_.get());
        layer_ = std::make_unique<ObjectLayer>(connection_.get());
        daemon_ = std::make_unique<Daemon>(*layer_, *loop_, DaemonOptions{});
        // attrib_free_sdp and the path for indications without an adapter find the daemon through
        // this pointer, so it is set before any test body runs.
        set_host_daemon(daemon_.get());
        auto added = daemon_->add_adapter("hci0", "00:11:22:33:44:55");
        ASSERT_TRUE(added.ok());
        adapter_ = *added;
        handle_ = handle_of(*adapter_);
        RemoteDevice device;
        device.address = kPeer;
        ASSERT_TRUE(daemon_->add_device(*adapter_, device).ok());
        // The local `device` ends with this function, so tests need the adapter's own entry to
        // change the peer's state.
        peer_ = adapter_->find_device(kPeer);
        // No real link exists here, so the connected state is set by hand.
        peer_->connected = true;
        str2ba(kPeer, &peer_address_);
        str2ba(kAnyPeer, &any_address_);
    }

    // The daemon holds references to the layer and the loop and must go before both.
    void TearDown() override {
        daemon_.reset();
        set_host_daemon(nullptr);
        layer_.reset();
        loop_.reset();
    }

    // Runs the daemon's loop until `done` holds or the limit passes.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        volatile sig_atomic_t stop = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // run() watches only `stop`, so the condition is polled from a timer that re-arms itself
        // every millisecond. It is a named std::function so that the lambda can pass itself on.
        // Once `stop` is set no timer is re-armed, so none is left that refers to these locals.
        std::function<void()> check = [&] {
            if (done() || std::chrono::steady_clock::now() >= deadline) {
                stop = 1;
            } else {
                loop_->add_timer(1ms, check);
            }
        };
        loop_->add_timer(0ms, check);
        loop_->run(&stop);
        // Asked again so that a timeout gives false.
        return done();
    }

    // Sends one byte to handle 0x12 and returns the number of peers reached. `len` may be negative
    // to test the check but must not exceed 1, the size of the buffer. A null `adapter` means the
    // fixture's own.
    int Indicate(const bdaddr_t* address, Outcome* outcome, int len = 1,
                 btd_adapter* adapter = nullptr) {
        const uint8_t value[] = {0x5A};
        g_queueing = true;
        int sent = queue_indication(adapter ? adapter : handle_, address, 0x12, 0x13, value, len,
                                    on_indication, outcome);
        g_queueing = false;
        return sent;
    }

    // Declared first and so destroyed last: the connection closes while its bus still runs.
    std::unique_ptr<sim::PrivateBus> bus_;
    sim::PrivateConnectionPtr connection_;
    std::unique_ptr<MainLoop> loop_;
    std::unique_ptr<ObjectLayer> layer_;
    std::unique_ptr<Daemon> daemon_;
    Adapter* adapter_ = nullptr;
    // Kept after the adapter is removed, which is how the tests get a stale handle.
    btd_adapter* handle_ = nullptr;
    // Owned by the adapter, so not to be used once the adapter is removed.
    RemoteDevice* peer_ = nullptr;
    bdaddr_t peer_address_;
    bdaddr_t any_address_;
};

TEST_F(GattExportsTest, AddUpdateAndDeleteCheckTheirArguments) {
    bt_uuid_t type = uuid16(0xB004);
    const uint8_t value[] = {1, 2};
    attribute* attr = attrib_db_add(handle_, 0x20, &type, ATT_NONE, ATT_NONE, value, 2);
    ASSERT_NE(attr, nullptr);
    // Handle 0x20 was taken by the line before.
    EXPECT_EQ(attrib_db_add(handle_, 0x20, &type, 0, 0, value, 2), nullptr);
    EXPECT_EQ(attrib_db_add(handle_, 0x00, &type, 0, 0, value, 2), nullptr);
    EXPECT_EQ(attrib_db_add(handle_, 0x21, nullptr, 0, 0, value, 2), nullptr);
    EXPECT_EQ(attrib_db_add(handle_, 0x21, &type, 0, 0, value, -1), nullptr);
    EXPECT_EQ(attrib_db_add(handle_, 0x21, &type, 0, 0, nullptr, 2), nullptr);
    // This add succeeds, which also proves that the refused adds of 0x21 above left nothing
    // behind.
    EXPECT_NE(attrib_db_add(handle_, 0x21, &type, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(attrib_db_add(nullptr, 0x22, &type, 0, 0, value, 2), nullptr);

    attribute* updated = nullptr;
    const uint8_t longer[] = {9, 8, 7};
    bt_uuid_t other = uuid16(0xB005);
    EXPECT_EQ(attrib_db_update(handle_, 0x20, nullptr, longer, 3, &updated), 0);
    // The entry is changed in place: the pointer from the add stays valid while the length grows
    // from 2 to 3.
    EXPECT_EQ(updated, attr);
    EXPECT_EQ(attr->len, 3);
    EXPECT_EQ(attr->uuid.value.u16, 0xB004);
    // With length 1 only the first byte of `longer` is used. Here the type is replaced, and a null
    // result pointer is accepted.
    EXPECT_EQ(attrib_db_update(handle_, 0x20, &other, longer, 1, nullptr), 0);
    EXPECT_EQ(attr->uuid.value.u16, 0xB005);
    EXPECT_EQ(attrib_db_update(handle_, 0x30, nullptr, longer, 3, &updated), -ENOENT);
    EXPECT_EQ(attrib_db_update(handle_, 0x20, nullptr, longer, -1, nullptr), -EINVAL);
    EXPECT_EQ(attrib_db_update(nullptr, 0x20, nullptr, longer, 3, nullptr), -EINVAL);

    EXPECT_EQ(attrib_db_del(handle_, 0x20), 0);
    EXPECT_EQ(attrib_db_del(handle_, 0x20), -ENOENT);
    EXPECT_EQ(attrib_db_del(nullptr, 0x21), -EINVAL);
}

// The handle is not null but its adapter is gone. Functions with a result must report failure; the
// two void ones at the end need only return.
TEST_F(GattExportsTest, AHandleOfARemovedAdapterIsRefused) {
    bt_uuid_t type = uuid16(0x2800);
    daemon_->remove_adapter(adapter_);
    EXPECT_EQ(attrib_db_add(handle_, 0x20, &type, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(attrib_db_find_avail(handle_, &type, 1), 0);
    EXPECT_EQ(attrib_create_sdp(handle_, 0x01, "x"), 0u);
    EXPECT_EQ(btd_adapter_gatt_server_start(handle_, TRUE), -EINVAL);
    EXPECT_EQ(queue_notification(handle_, &any_address_, 0x12, 0x13, nullptr, 0), 0);
    btd_adapter_gatt_server_stop(handle_);
    attrib_invalidate_attributes(handle_);
}

TEST_F(GattExportsTest, FreeRunsGoLowForShortTypesAndHighForLongOnes) {
    bt_uuid_t short_type = uuid16(0xA00B);
    bt_uuid_t long_type;
    ASSERT_EQ(bt_string_to_uuid(&long_type, "0000A00C-0000-0000-0123-456789ABCDEF"), 0);
    bt_uuid_t medium_type;
    bt_uuid32_create(&medium_type, 0x0000A00C);
    // The default services leave a gap of exactly eight handles, 0x0008 to 0x000F. A run of 8 fits
    // there, while a run of 9 has to start at 0x0014.
    EXPECT_EQ(attrib_db_find_avail(handle_, &short_type, 8), 0x0008);
    EXPECT_EQ(attrib_db_find_avail(handle_, &short_type, 9), 0x0014);
    EXPECT_EQ(attrib_db_find_avail(handle_, &medium_type, 9), 0x0014);
    // Four handles at the very top are 0xFFFC to 0xFFFF.
    EXPECT_EQ(attrib_db_find_avail(handle_, &long_type, 4), 0xFFFC);
    EXPECT_EQ(attrib_db_find_avail(handle_, &short_type, 0), 0);

    btd_adapter_gatt_server_stop(handle_);
    EXPECT_EQ(attrib_db_find_avail(handle_, &short_type, 1), 0);
    EXPECT_EQ(attrib_db_add(handle_, 0x01, &short_type, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(btd_adapter_gatt_server_start(handle_, TRUE), 0);
    // The restart with TRUE left out the default services, so the lowest handle is free. A second
    // start, without a stop between, brings the normal state.
    EXPECT_EQ(attrib_db_find_avail(handle_, &short_type, 1), 0x0001);
    EXPECT_EQ(adapter_->gatt().state(), GattState::kEmpty);
    EXPECT_EQ(btd_adapter_gatt_server_start(handle_, FALSE), 0);
    EXPECT_EQ(adapter_->gatt().state(), GattState::kNormal);
}

TEST_F(GattExportsTest, SdpRecordsAreFreedWhicheverAdapterHoldsThem) {
    auto added = daemon_->add_adapter("hci1", "00:11:22:33:44:66");
    ASSERT_TRUE(added.ok());
    Adapter* second = *added;
    uint32_t first = attrib_create_sdp(handle_, 0x0001, "Generic Access");
    uint32_t other = attrib_create_sdp(handle_of(*second), 0x0010, "Generic Attribute");
    EXPECT_NE(first, 0u);
    // Record handles keep growing across adapters, so a handle alone is enough to find its record.
    EXPECT_GT(other, first);
    // Handle 0x0002 is a characteristic, not a service, so no record is made.
    EXPECT_EQ(attrib_create_sdp(handle_, 0x0002, "a characteristic"), 0u);
    EXPECT_EQ(attrib_create_sdp(handle_, 0x0001, nullptr) != 0, true);
    attrib_free_sdp(other);
    EXPECT_TRUE(second->gatt().sdp_records().empty());
    attrib_free_sdp(other);  // unknown now: logged only
    attrib_free_sdp(0);
    // The two left are the named and the nameless record for 0x0001; freeing an unknown handle and
    // 0 removed nothing.
    EXPECT_EQ(adapter_->gatt().sdp_records().size(), 2u);
}

TEST_F(GattExportsTest, NotificationsCountThePeersReached) {
    const uint8_t value[] = {1};
    // The peer is connected but has not subscribed through 0x13, so it is not counted.
    EXPECT_EQ(queue_notification(handle_, &any_address_, 0x12, 0x13, value, 1), 0);
    adapter_->gatt().client_configs().set(kPeer, 0x13, kNotificationsEnabled);
    EXPECT_EQ(queue_notification(handle_, &any_address_, 0x12, 0x13, value, 1), 1);
    EXPECT_EQ(queue_notification(handle_, &peer_address_, 0x12, 0x13, value, 1), 1);
    EXPECT_EQ(queue_notification(handle_, &peer_address_, 0x12, 0x13, value, -1), 0);
    EXPECT_EQ(queue_notification(handle_, nullptr, 0x12, 0x13, value, 1), 0);
    EXPECT_EQ(queue_notification(nullptr, &peer_address_, 0x12, 0x13, value, 1), 0);
    // Only the two calls that returned 1 left a delivery; the refused ones left no trace.
    EXPECT_EQ(adapter_->gatt().queue().deliveries().size(), 2u);
}

TEST_F(GattExportsTest, AnIndicationsCallbackRunsOnceOnALaterTurnOfTheLoop) {
    adapter_->gatt().client_configs().set(kPeer, 0x13, kIndicationsEnabled);
    Outcome confirmed;
    EXPECT_EQ(Indicate(&peer_address_, &confirmed), 1);
    // The peer has been counted, yet its callback waits for the loop.
    EXPECT_EQ(confirmed.calls, 0);
    ASSERT_TRUE(RunUntil([&] { return confirmed.calls > 0; }));
    EXPECT_FALSE(confirmed.inside_call);
    EXPECT_EQ(confirmed.status, 0);
    EXPECT_EQ(confirmed.device, handle_of(*adapter_, *peer_));

    // The peer's own answer must arrive unchanged in the callback, unlike 0xFF, which means that
    // no peer confirmed.
    peer_->indication_status = 0x80;
    Outcome refused;
    Indicate(&any_address_, &refused);
    Outcome nobody;
    // The subscription changes while `refused` is still queued. That one must still end with 0x80,
    // so its peers are settled when it is queued; `nobody`, queued after the change, finds none.
    adapter_->gatt().client_configs().set(kPeer, 0x13, kNotificationsEnabled);
    EXPECT_EQ(Indicate(&any_address_, &nobody), 0);
    Outcome bad_length;
    EXPECT_EQ(Indicate(&any_address_, &bad_length, -1), 0);
    Outcome bad_address;
    EXPECT_EQ(Indicate(nullptr, &bad_address), 0);
    ASSERT_TRUE(RunUntil(
        [&] { return refused.calls && nobody.calls && bad_length.calls && bad_address.calls; }));
    EXPECT_EQ(refused.status, 0x80);
    EXPECT_EQ(nobody.status, 0xFF);
    EXPECT_EQ(nobody.device, nullptr);
    EXPECT_EQ(bad_length.status, 0xFF);
    EXPECT_EQ(bad_address.status, 0xFF);
    // Looked at only after all have completed, so an extra callback from any turn until then is
    // counted too.
    for (const Outcome* o : {&confirmed, &refused, &nobody, &bad_length, &bad_address}) {
        EXPECT_EQ(o->calls, 1);
        EXPECT_FALSE(o->inside_call);
    }
}

TEST_F(GattExportsTest, AnIndicationForNoAdapterStillGetsItsCallback) {
    Outcome outcome;
    // Points to something that is no adapter at all, so the handle has to be refused by looking it
    // up and not by reading through it.
    auto* stale = reinterpret_cast<btd_adapter*>(&outcome);
    EXPECT_EQ(Indicate(&any_address_, &outcome, 1, stale), 0);
    EXPECT_EQ(outcome.calls, 0);
    ASSERT_TRUE(RunUntil([&] { return outcome.calls > 0; }));
    EXPECT_EQ(outcome.status, 0xFF);
    EXPECT_EQ(outcome.device, nullptr);
}

TEST_F(GattExportsTest, AnAdapterThatGoesCompletesItsIndicationsOnce) {
    adapter_->gatt().client_configs().set(kPeer, 0x13, kIndicationsEnabled);
    Outcome outcome;
    EXPECT_EQ(Indicate(&peer_address_, &outcome), 1);
    daemon_->remove_adapter(adapter_);
    // Removal completes the indication at once, before the loop turns again; the callback can't
    // wait for a queue that is going away. The device is null although a peer had been counted.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 0xFF);
    EXPECT_EQ(outcome.device, nullptr);
    // The turn that was due finds nothing left to do.
    RunUntil([] { return false; }, 50ms);
    // A second call here would mean that the turn already scheduled still ran the callback after
    // the adapter was gone.
    EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
}  // namespace addons::bluetoothd
