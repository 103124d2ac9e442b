// The GATT room as a plug-in meets it inside bluetoothd-sim: the plug-in of
// testing/gatt/gatt_test_plugin.c builds attributes with callbacks, pushes notifications and
// indications and publishes SDP records; a simulated device reads and writes through SimGatt.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "control_message.h"
#include "gatt/sim_gatt.h"

namespace {

using namespace std::chrono_literals;
using addons::bluetoothd::ControlCall;
using addons::bluetoothd::ReplyReader;
using addons::sim::BusClient;
using addons::sim::MessagePtr;
using addons::sim::MethodCall;
using addons::sim::SimGatt;

// SetUp adds both devices but connects this one alone, so a test that wants the other as a
// recipient has to connect it first.
constexpr const char kPeer[] = "AA:BB:CC:DD:EE:01";
constexpr const char kOther[] = "AA:BB:CC:DD:EE:02";

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// gatt_ plays the remote device while Plugin() and Push() make the plug-in act; what a callback
// saw is checked through the daemon's log. SetUp gives each test its own daemon, so counters such
// as the "read 1" of the read callback start afresh.
class GattPluginTest : public addons::sim::BusAndDaemonTest {
protected:
    // A fatal assertion only returns from the function it stands in, so the nested calls are
    // wrapped in ASSERT_NO_FATAL_FAILURE: without it SetUp would go on with a daemon that did not
    // start.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(BusAndDaemonTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(StartDaemon({"--plugin-dir", GATT_TEST_PLUGINS}));
        // Waiting for the probe line keeps the calls below from running ahead of the plug-in's
        // loading.
        ASSERT_TRUE(daemon_->wait_for_log("GattTest: probe"));
        gatt_.emplace(*daemon_);
        path_ = daemon_->adapter_path("");
        for (const char* address : {kPeer, kOther}) {
            ASSERT_TRUE(daemon_->add_device("", address, "none").ok());
        }
        ASSERT_TRUE(Control(ControlCall("Connect").string("").string(kPeer)).ok());
    }

    BusClient::Reply Control(const ControlCall& call) {
        return daemon_->control().call(call.get());
    }
    // The two strings go in through ControlCall and the level through a raw iterator, which
    // carries on after the arguments already there. The level is copied to a dbus_uint32_t because
    // libdbus reads exactly that width through the pointer.
    BusClient::Reply SetLink(const char* address, const char* kind, unsigned security) {
        ControlCall call("SetDeviceLink");
        call.string("").string(address).string(kind);
        DBusMessageIter iter;
        dbus_uint32_t level = security;
        dbus_message_iter_init_append(call.get(), &iter);
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &level);
        return Control(call);
    }
    // A call of the plug-in's interface on the adapter.
    BusClient::Reply Plugin(const char* member,
                            const std::function<void(DBusMessageIter*)>& append = nullptr) {
        MessagePtr call = MethodCall("org.bluez", path_.c_str(), "org.bluez.sim.GattTest", member);
        DBusMessageIter iter;
        dbus_message_iter_init_append(call.get(), &iter);
        // An empty std::function tests false, so members without arguments, such as Stop and
        // Invalidate, are called with an empty body.
        if (append) append(&iter);
        return daemon_->control().call(call.get());
    }
    // Notify or Indicate (with `tag`) of `value` at 0x0022 for `address`; the count sent.
    int Push(const char* member, const std::string& address, const std::vector<uint8_t>& value,
             uint32_t tag = 0) {
        // The arguments go in as address, value handle, descriptor handle, bytes and, for
        // Indicate, the tag. The order and the exact D-Bus types form the signature the plug-in
        // has to read back, so both sides change together.
        BusClient::Reply reply = Plugin(member, [&](DBusMessageIter* iter) {
            const char* text = address.c_str();
            dbus_uint16_t handle = 0x22, ccc = 0x23;
            dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &text);
            dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT16, &handle);
            dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT16, &ccc);
            DBusMessageIter array;
            // libdbus wants the address of a pointer to the first element here, hence the named
            // variable. With an empty value the length is 0 and an empty array is sent.
            const uint8_t* bytes = value.data();
            dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "y", &array);
            dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &bytes,
                                                 static_cast<int>(value.size()));
            dbus_message_iter_close_container(iter, &array);
            // The tag returns in the plug-in's log line when the indication completes, which lets
            // a test tell one completion from another. The member is made a std::string so that
            // the text is compared and not the pointers.
            if (std::string(member) == "Indicate") {
                dbus_uint32_t t = tag;
                dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &t);
            }
        });
        EXPECT_TRUE(reply.ok()) << reply.error_name << " " << reply.error_message;
        // No count is negative, so after a failed call -1 also fails the comparison in the test.
        return reply.ok() ? ReplyReader(reply.message.get()).i32() : -1;
    }
    // BlueZ object paths cannot hold colons, so AA:BB:CC:DD:EE:01 becomes dev_AA_BB_CC_DD_EE_01
    // under the adapter's path. The plug-in's log lines name devices in this form.
    std::string DevicePath(const char* address) {
        std::string node = address;
        for (char& c : node) c = c == ':' ? '_' : c;
        return path_ + "/dev_" + node;
    }

    // Optional because a SimGatt is built from a running daemon, which the fixture has only after
    // StartDaemon; SetUp fills it before the test body runs.
    std::optional<SimGatt> gatt_;
    std::string path_;
};

TEST_F(GattPluginTest, TheTableNamesCallbacksByTheirSymbolsOrTheirPlaceInThePlugin) {
    std::vector<SimGatt::Attribute> all = gatt_->attributes();
    // Eleven attributes come from the normal database and seven from the plug-in at 0x0020 to
    // 0x0026. Index 13 is thus the plug-in's third, 0x0022, and index 14 its client configuration
    // at 0x0023. A mismatch must stop the test before the indexing below.
    ASSERT_EQ(all.size(), 18u);
    const SimGatt::Attribute& value = all[13];
    ASSERT_EQ(value.handle, 0x0022);
    EXPECT_EQ(value.type, "0xB004");
    EXPECT_EQ(value.read_cb, "gatt_test_read_cb");
    // This callback is shown as the plug-in's file plus an offset. The offset moves with each
    // build, so only the prefix is compared: rfind from position 0 matches nowhere else.
    EXPECT_EQ(value.write_cb.rfind("gatt_test.so+0x", 0), 0u) << value.write_cb;
    EXPECT_NE(value.cb_data, 0u);
    // An attribute without callbacks shows an empty name and zero data.
    EXPECT_EQ(all[14].read_cb, "");
    EXPECT_EQ(all[14].cb_data, 0u);
}

TEST_F(GattPluginTest, ReadsRunTheCallbackWithTheDeviceAndServeWhatItStored) {
    SimGatt::AttResult first = gatt_->read("", kPeer, 0x22);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(first.value, bytes_of("read 1"));
    EXPECT_TRUE(daemon_->wait_for_log("GattTest: read 0x0022 by " + DevicePath(kPeer) +
                                      ", security high 0: status 0x00"));
    // A blob read runs the callback again.
    EXPECT_EQ(gatt_->read("", kPeer, 0x22, 5).value, bytes_of("2"));

    // From here the plug-in's read callback returns 0x81, a code from ATT's application error
    // range, and the peer must get it unchanged.
    ASSERT_TRUE(Plugin("SetReadStatus", [](DBusMessageIter* iter) {
                    unsigned char status = 0x81;
                    dbus_message_iter_append_basic(iter, DBUS_TYPE_BYTE, &status);
                }).ok());
    SimGatt::AttResult refused = gatt_->read("", kPeer, 0x22);
    EXPECT_EQ(refused.error, 0x81);
    EXPECT_TRUE(refused.value.empty());
    // What the callback stored stays.
    EXPECT_EQ(gatt_->attributes()[13].value, bytes_of("read 3"));
}

TEST_F(GattPluginTest, WritesAreStoredBeforeTheWriteCallback) {
    EXPECT_TRUE(gatt_->write("", kPeer, 0x22, bytes_of("hello")).ok());
    EXPECT_TRUE(
        daemon_->wait_for_log("GattTest: write 0x0022 by " + DevicePath(kPeer) + ": hello"));
    // The callback refuses this value with 0x80, but it runs after the store, so the next line
    // finds the refused bytes in the table: an error is not rolled back.
    EXPECT_EQ(gatt_->write("", kPeer, 0x22, bytes_of("!bad")).error, 0x80);
    EXPECT_EQ(gatt_->attributes()[13].value, bytes_of("!bad"));
}

TEST_F(GattPluginTest, RequirementsFollowTheLinksSecurity) {
    // The errors expected at one security level: 0x05 is ATT's insufficient authentication, asked
    // of 0x0024, and 0x08 insufficient authorization, asked of 0x0025. Zero means success.
    struct Case {
        unsigned security;
        uint8_t authentication;
        uint8_t authorization;
    };
    // Level 1 meets neither requirement, level 2 opens 0x0024 and level 3 opens 0x0025 too. Reads
    // and writes are held to the same level.
    for (const Case& c : {Case{1, 0x05, 0x08}, Case{2, 0, 0x08}, Case{3, 0, 0}}) {
        SCOPED_TRACE("security " + std::to_string(c.security));
        ASSERT_TRUE(SetLink(kPeer, "le-public", c.security).ok());
        EXPECT_EQ(gatt_->read("", kPeer, 0x24).error, c.authentication);
        EXPECT_EQ(gatt_->write("", kPeer, 0x24, {1}).error, c.authentication);
        EXPECT_EQ(gatt_->read("", kPeer, 0x25).error, c.authorization);
        EXPECT_EQ(gatt_->write("", kPeer, 0x25, {1}).error, c.authorization);
    }
}

TEST_F(GattPluginTest, ACallbackMayDeleteTheAttributeItRunsOn) {
    // The read callback removes 0x0026 while its own read is still under way. The read must then
    // end with 0x0A, attribute not found, and a second read gets the same answer from the table.
    EXPECT_EQ(gatt_->read("", kPeer, 0x26).error, 0x0A);
    EXPECT_TRUE(daemon_->wait_for_log("GattTest: deleted 0x0026: 0, value still doomed"));
    EXPECT_EQ(gatt_->read("", kPeer, 0x26).error, 0x0A);
    // One fewer than the eighteen the daemon started with: nothing else went with the deleted
    // attribute.
    EXPECT_EQ(gatt_->attributes().size(), 17u);
}

TEST_F(GattPluginTest, NotificationsAndIndicationsReachConfiguredPeers) {
    ASSERT_TRUE(Control(ControlCall("Connect").string("").string(kOther)).ok());
    // Both peers are connected, but neither has configured 0x0023 yet, so nothing is sent and no
    // delivery is recorded.
    EXPECT_EQ(Push("Notify", "FF:FF:FF:FF:FF:FF", {1}), 0);
    // One peer writes its configuration, the other is configured through the control.
    EXPECT_TRUE(gatt_->write("", kPeer, 0x23, {0x03, 0x00}).ok());
    EXPECT_TRUE(gatt_->set_client_config("", kOther, 0x23, 0x0001).ok());
    EXPECT_EQ(Push("Notify", "FF:FF:FF:FF:FF:FF", {2}), 2);
    EXPECT_EQ(Push("Notify", kOther, {3}), 1);
    EXPECT_EQ(Push("Indicate", "FF:FF:FF:FF:FF:FF", {4}, 41), 1);
    EXPECT_TRUE(
        daemon_->wait_for_log("GattTest: indication 41: status 0x00, device " + DevicePath(kPeer)));

    std::vector<SimGatt::Delivery> all = gatt_->deliveries();
    // Two from the notification to everyone, one from the notification to the second peer and one
    // from the indication. Within a single push the peers come in address order.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].address, kPeer);
    EXPECT_EQ(all[0].kind, "notification");
    EXPECT_EQ(all[0].handle, 0x22);
    EXPECT_EQ(all[0].value, std::vector<uint8_t>{2});
    EXPECT_EQ(all[1].address, kOther);
    EXPECT_EQ(all[2].address, kOther);
    EXPECT_EQ(all[3].address, kPeer);
    EXPECT_EQ(all[3].kind, "indication");
    EXPECT_EQ(all[3].value, std::vector<uint8_t>{4});
    EXPECT_TRUE(gatt_->clear_deliveries().ok());
    EXPECT_TRUE(gatt_->deliveries().empty());

    ASSERT_TRUE(gatt_->set_indication_status("", kPeer, 0x80).ok());
    // The count says to how many peers the indication went, not how many accepted it: it is 1
    // although the peer answers 0x80, which arrives later through the callback.
    EXPECT_EQ(Push("Indicate", kPeer, {5}, 42), 1);
    EXPECT_TRUE(
        daemon_->wait_for_log("GattTest: indication 42: status 0x80, device " + DevicePath(kPeer)));
    // This peer enabled notifications only, so nothing is sent. The plug-in's callback still runs,
    // with 0xFF and no device, so its request always gets an end.
    EXPECT_EQ(Push("Indicate", kOther, {6}, 43), 0);
    EXPECT_TRUE(daemon_->wait_for_log("GattTest: indication 43: status 0xFF, device (none)"));
}

TEST_F(GattPluginTest, TheServerRestartsEmptyOrNormalAndKeepsSdpRecords) {
    // A failed call reads as 0, which cannot pass for a record, as their numbers start at 0x10000.
    auto reply_u32 = [](const BusClient::Reply& r) {
        return r.ok() ? ReplyReader(r.message.get()).u32() : 0u;
    };
    auto sdp = [&](uint16_t handle, const char* name) {
        return reply_u32(Plugin("CreateSdp", [&](DBusMessageIter* iter) {
            dbus_uint16_t h = handle;
            dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT16, &h);
            dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &name);
        }));
    };
    uint32_t record = sdp(0x20, "Test Service");
    EXPECT_EQ(record, 0x10000u);
    // 0x0021 exists but is no primary service declaration, so no record is made and 0 comes back.
    EXPECT_EQ(sdp(0x21, "not a service"), 0u);
    ASSERT_TRUE(Plugin("Invalidate").ok());

    auto restart = [&](bool empty) {
        return Plugin("Restart", [empty](DBusMessageIter* iter) {
            // dbus_bool_t is 32 bits wide and libdbus reads all of them through the pointer, so
            // the address of a plain bool will not do.
            dbus_bool_t e = empty;
            dbus_message_iter_append_basic(iter, DBUS_TYPE_BOOLEAN, &e);
        });
    };
    ASSERT_TRUE(restart(true).ok());
    auto state = gatt_->server();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, "empty");
    // The count and the SDP record were made before the restart and must survive it; only the
    // attributes and the peers' configurations are dropped.
    EXPECT_EQ(state->invalidations, 1u);
    ASSERT_EQ(state->sdp.size(), 1u);
    EXPECT_EQ(state->sdp[0].record, record);
    EXPECT_EQ(state->sdp[0].service, 0x20);
    EXPECT_EQ(state->sdp[0].name, "Test Service");
    EXPECT_TRUE(gatt_->attributes().empty());
    EXPECT_EQ(gatt_->read("", kPeer, 0x22).error, 0x0A);

    ASSERT_TRUE(Plugin("Stop").ok());
    EXPECT_EQ(gatt_->server()->state, "stopped");
    ASSERT_TRUE(restart(false).ok());
    EXPECT_EQ(gatt_->server()->state, "normal");
    // Eleven and not eighteen: a restart brings back the normal database alone, and the plug-in's
    // attributes stay gone until it adds them again.
    EXPECT_EQ(gatt_->attributes().size(), 11u);

    ASSERT_TRUE(Plugin("FreeSdp", [record](DBusMessageIter* iter) {
                    dbus_uint32_t r = record;
                    dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &r);
                }).ok());
    EXPECT_TRUE(gatt_->server()->sdp.empty());
}

TEST_F(GattPluginTest, FreeRunsAreFoundForThePluginsServices) {
    // The failure value is wider than any 16-bit handle, so it cannot be taken for a result.
    auto find = [&](const char* type, uint16_t count) -> unsigned {
        BusClient::Reply r = Plugin("FindAvailable", [&](DBusMessageIter* iter) {
            dbus_uint16_t c = count;
            dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &type);
            dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT16, &c);
        });
        return r.ok() ? ReplyReader(r.message.get()).u16() : 0xFFFFFFFF;
    };
    // Handles 0x0001 to 0x0007, 0x0010 to 0x0013 and 0x0020 to 0x0026 are taken. Eight fit exactly
    // in 0x0008 to 0x000F, twelve exactly in 0x0014 to 0x001F, and thirteen only after the
    // plug-in's own at 0x0027.
    EXPECT_EQ(find("0xA00A", 8), 0x0008u);
    EXPECT_EQ(find("0xA00A", 12), 0x0014u);
    EXPECT_EQ(find("0xA00A", 13), 0x0027u);
    // A 128-bit service type is placed from the top down: five handles ending at 0xFFFF start at
    // 0xFFFB.
    EXPECT_EQ(find("0000A00C-0000-0000-0123-456789ABCDEF", 5), 0xFFFBu);
    // Handle 0 is not valid in ATT, so it can stand for no result.
    EXPECT_EQ(find("0xA00A", 0), 0u);
}

}  // namespace
