// The GATT side of the stand-in as tests and people reach it: the control methods on a real bus,
// through the SimGatt harness and through bluetoothd-sim-ctl, on bluetoothd-sim with its normal
// database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "child_process.h"
#include "control_message.h"
#include "gatt/sim_gatt.h"

namespace {

using namespace std::chrono_literals;
using addons::bluetoothd::ControlCall;
using addons::sim::BusClient;
using addons::sim::SimGatt;
using addons::testing::ChildProcess;

// SetUp registers this peer with hci0 but does not connect it; kOther is added only by the test
// that needs a second device.
constexpr const char kPeer[] = "AA:BB:CC:DD:EE:01";
constexpr const char kOther[] = "AA:BB:CC:DD:EE:02";

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Gives each test its own daemon with the adapter hci0 and one known, unconnected device, plus a
// SimGatt harness talking to that daemon.
class GattControlTest : public addons::sim::BusAndDaemonTest {
protected:
    void SetUp() override {
        // A fatal failure inside a called function only leaves that function. The wrapper makes
        // SetUp stop as well, so later steps do not use a daemon that failed to start.
        ASSERT_NO_FATAL_FAILURE(BusAndDaemonTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(StartDaemon({"--adapter", "hci0,00:11:22:33:44:55"}));
        // Built here and not in a constructor because daemon_ can be used only once StartDaemon
        // has succeeded.
        gatt_.emplace(*daemon_);
        ASSERT_TRUE(daemon_->add_device("hci0", kPeer, "none").ok());
    }

    SimGatt& gatt() { return *gatt_; }

    // Always addresses hci0. `member` lets the same helper send Disconnect, which takes the same
    // two arguments.
    BusClient::Reply Connect(const char* address, const char* member = "Connect") {
        return daemon_->control().call(ControlCall(member).string("hci0").string(address).get());
    }
    // Runs bluetoothd-sim-ctl; its exit status and standard output.
    std::pair<int, std::string> Ctl(std::vector<std::string> args) {
        // `args` is a copy, so putting the program path in front leaves the caller's list alone.
        args.insert(args.begin(), BLUETOOTHD_SIM_CTL);
        auto child = ChildProcess::start(args);
        EXPECT_TRUE(child);
        if (!child) return {-1, ""};
        auto status = child->wait_exit(10s);
        ctl_err_ = child->err();
        // -1 stands for a client that did not start or gave no exit status within the ten seconds,
        // which keeps it apart from the 0, 1 and 2 that the tests expect.
        return {status.value_or(-1), child->out()};
    }
    std::string ctl_err_;  // the last run's standard error

    std::optional<SimGatt> gatt_;
};

TEST_F(GattControlTest, AnAdapterStartsWithTheNormalDatabase) {
    auto state = gatt().server("hci0");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, "normal");
    EXPECT_EQ(state->invalidations, 0u);
    EXPECT_TRUE(state->sdp.empty());

    std::vector<SimGatt::Attribute> all = gatt().attributes("hci0");
    std::vector<uint16_t> handles;
    for (const auto& a : all) handles.push_back(a.handle);
    // Two runs with a gap from 8 to 0x0F; other tests use handle 8 as one that does not exist.
    EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 0x10, 0x11, 0x12, 0x13}));
    // An assertion, not an expectation, because the lines below index up to element 10.
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0].type, "0x2800");
    // UUID values are stored little-endian: 00 18 is 0x1800.
    EXPECT_EQ(all[0].value, (std::vector<uint8_t>{0x00, 0x18}));
    EXPECT_EQ(all[2].type, "0x2A00");
    EXPECT_EQ(std::string(all[2].value.begin(), all[2].value.end()), "hci0");
    EXPECT_EQ(all[0].read_req, 0);
    EXPECT_EQ(all[0].write_req, 3);
    EXPECT_EQ(all[10].type, "0x2902");
    EXPECT_EQ(all[10].write_req, 0);
    EXPECT_EQ(all[0].read_cb, "");
    EXPECT_EQ(all[0].cb_data, 0u);
}

TEST_F(GattControlTest, ControlErrorsNameTheMissingPiece) {
    // control_error carries a failure of the control call itself, while `error` holds the ATT code
    // of a request that reached the database. Here the device is known but not connected.
    EXPECT_EQ(gatt().read("hci0", kPeer, 3).control_error,
              "org.bluez.Error.NotConnected: Not connected");
    EXPECT_EQ(gatt().write("hci0", kPeer, 0x13, {1, 0}).control_error,
              "org.bluez.Error.NotConnected: Not connected");
    // This address was never added, so the answer is a missing device and not a missing
    // connection.
    EXPECT_EQ(gatt().read("hci0", "AA:BB:CC:DD:EE:99", 3).control_error,
              "org.bluez.Error.DoesNotExist: Device does not exist");
    EXPECT_EQ(gatt().read("hci9", kPeer, 3).control_error,
              "org.bluez.Error.NoSuchAdapter: No such adapter");
    EXPECT_EQ(gatt().read("hci0", "not an address", 3).control_error,
              "org.bluez.Error.InvalidArguments: Invalid address");
    // These two queries return no error text; an unknown adapter shows up as an empty result.
    EXPECT_FALSE(gatt().server("hci9"));
    EXPECT_TRUE(gatt().attributes("hci9").empty());
    EXPECT_EQ(gatt().clear_deliveries("hci9").error_name, "org.bluez.Error.NoSuchAdapter");
    EXPECT_EQ(gatt().set_client_config("hci0", "AA:BB:CC:DD:EE:99", 0x13, 1).error_name,
              "org.bluez.Error.DoesNotExist");
}

// Nothing here calls Connect, yet each call succeeds: configurations and statuses can be prepared
// before the device connects.
TEST_F(GattControlTest, ConfigurationsAndStatusesNeedNoConnection) {
    EXPECT_TRUE(gatt().set_client_config("hci0", kPeer, 0x13, 0x0002).ok());
    EXPECT_TRUE(gatt().set_indication_status("hci0", kPeer, 0x80).ok());
    EXPECT_TRUE(gatt().deliveries("hci0").empty());
    EXPECT_TRUE(gatt().clear_deliveries("hci0").ok());
}

TEST_F(GattControlTest, AConnectedDeviceReadsAndWritesTheNormalDatabase) {
    ASSERT_TRUE(Connect(kPeer).ok());
    SimGatt::AttResult name = gatt().read("hci0", kPeer, 0x0003);
    EXPECT_TRUE(name.ok());
    EXPECT_EQ(name.value, bytes_of("hci0"));
    // The last argument is an offset into "hci0". Offset 2 leaves "i0", offset 4 equals the length
    // and gives an empty success, and offset 5 lies past the end and fails.
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0003, 2).value, bytes_of("i0"));
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0003, 4).value, bytes_of(""));
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0003, 5).error, 0x07);
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0012).error, 0x02);
    // Handle 8 falls in the gap between 7 and 0x10, so this is the error for a missing attribute,
    // unlike 0x12 above, which exists but refuses reads.
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0008).error, 0x0A);
    EXPECT_EQ(gatt().write("hci0", kPeer, 0x0003, bytes_of("new name")).error, 0x03);
    // 513 bytes is one more than the 512 that ATT allows for an attribute value.
    EXPECT_EQ(gatt().write("hci0", kPeer, 0x0013, std::vector<uint8_t>(513, 0)).error, 0x0D);
    EXPECT_EQ(gatt().read_long("hci0", kPeer, 0x0003).value, bytes_of("hci0"));
    EXPECT_FALSE(gatt().read("hci0", kPeer, 0x0012).ok());

    // The service changed configuration is the peer's own.
    EXPECT_TRUE(gatt().write("hci0", kPeer, 0x0013, {0x02, 0x00}).ok());
    // Little-endian 0x0002, the bit that enables indications.
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0013).value, (std::vector<uint8_t>{0x02, 0x00}));
    ASSERT_TRUE(daemon_->add_device("hci0", kOther, "none").ok());
    ASSERT_TRUE(Connect(kOther).ok());
    // The second device wrote nothing, so it sees the stored zeros and not the 02 00 of the first.
    EXPECT_EQ(gatt().read("hci0", kOther, 0x0013).value, (std::vector<uint8_t>{0x00, 0x00}));
    EXPECT_TRUE(gatt().set_client_config("hci0", kOther, 0x0013, 0x0001).ok());
    EXPECT_EQ(gatt().read("hci0", kOther, 0x0013).value, (std::vector<uint8_t>{0x01, 0x00}));
    // The stored value is untouched.
    EXPECT_EQ(gatt().attributes("hci0").back().value, (std::vector<uint8_t>{0x00, 0x00}));

    ASSERT_TRUE(Connect(kPeer, "Disconnect").ok());
    EXPECT_EQ(gatt().read("hci0", kPeer, 0x0003).control_error,
              "org.bluez.Error.NotConnected: Not connected");
    // The log line comes from the second device's read after its configuration was set to 0x0001,
    // hence 01 00.
    EXPECT_TRUE(daemon_->wait_for_log("gatt: hci0: AA:BB:CC:DD:EE:02 reads 0x0013 at 0: 01 00"));
}

TEST_F(GattControlTest, LongValuesComeInPieces) {
    // The device name is the adapter name: an adapter with a long one.
    ASSERT_TRUE(
        daemon_->add_adapter("a_very_long_adapter_name_of_forty_bytes_", "00:11:22:33:44:66").ok());
    const std::string adapter = "a_very_long_adapter_name_of_forty_bytes_";
    ASSERT_TRUE(daemon_->add_device(adapter, kPeer, "none").ok());
    // The Connect helper is tied to hci0, so this adapter needs a direct call.
    ASSERT_TRUE(
        daemon_->control().call(ControlCall("Connect").string(adapter).string(kPeer).get()).ok());
    // One read response carries at most 22 bytes, the default ATT MTU of 23 less one opcode byte.
    // The 40-byte name therefore takes a second read at offset 22 for the remaining 18, and
    // read_long returns the whole name.
    EXPECT_EQ(gatt().read(adapter, kPeer, 0x0003).value.size(), 22u);
    EXPECT_EQ(gatt().read(adapter, kPeer, 0x0003, 22).value, bytes_of(adapter.substr(22)));
    EXPECT_EQ(gatt().read_long(adapter, kPeer, 0x0003).value, bytes_of(adapter));
}

TEST_F(GattControlTest, TheCommandLineClientDrivesTheGattSide) {
    ASSERT_TRUE(Connect(kPeer).ok());
    auto [status, table] = Ctl({"attributes", "hci0"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(table.find("HANDLE  TYPE    READ       WRITE      VALUE"), std::string::npos)
        << table;
    // 68 63 69 30 is "hci0" in ASCII, printed as hex bytes.
    EXPECT_NE(table.find("0x0003  0x2A00  none       forbidden  68 63 69 30\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find("0x0012  0x2A05  forbidden  forbidden  01 00 FF FF"), std::string::npos)
        << table;

    EXPECT_EQ(Ctl({"read", "hci0", kPeer, "0x0003"}),
              std::make_pair(0, std::string("value (4 bytes): 68 63 69 30\n")));
    // Handles are accepted in decimal as well as in hex, and the optional last argument is the
    // offset: from 2 on, "i0" is left.
    EXPECT_EQ(Ctl({"read", "hci0", kPeer, "3", "2"}),
              std::make_pair(0, std::string("value (2 bytes): 69 30\n")));
    EXPECT_EQ(Ctl({"read-long", "hci0", kPeer, "3"}).second, "value (4 bytes): 68 63 69 30\n");
    // An ATT error gives exit status 1 and leaves standard output empty; the message goes to
    // standard error.
    EXPECT_EQ(Ctl({"read", "hci0", kPeer, "0x12"}), std::make_pair(1, std::string()));
    // Has to be checked before the next Ctl call, which overwrites ctl_err_.
    EXPECT_EQ(ctl_err_, "bluetoothd-sim-ctl: read: ATT error 0x02 at offset 0\n");
    EXPECT_EQ(Ctl({"write", "hci0", kPeer, "0x13", "02 00"}),
              std::make_pair(0, std::string("written\n")));
    EXPECT_EQ(Ctl({"write", "hci0", kPeer, "0x03", "41"}), std::make_pair(1, std::string()));
    EXPECT_EQ(ctl_err_, "bluetoothd-sim-ctl: write: ATT error 0x03\n");
    EXPECT_EQ(Ctl({"set-config", "hci0", kPeer, "0x13", "1"}).first, 0);
    // set-config replaced the 02 00 that the same peer wrote earlier, so both ways of setting a
    // configuration end in the same place.
    EXPECT_EQ(Ctl({"read", "hci0", kPeer, "0x13"}).second, "value (2 bytes): 01 00\n");
    EXPECT_EQ(Ctl({"indication-status", "hci0", kPeer, "0x80"}).first, 0);
    // Nothing has been delivered yet, so only the table header is printed.
    EXPECT_EQ(Ctl({"deliveries"}), std::make_pair(0, std::string("DEVICE  KIND  HANDLE  VALUE\n")));
    EXPECT_EQ(Ctl({"clear-deliveries", "hci0"}).first, 0);
    EXPECT_EQ(Ctl({"gatt-server"}),
              std::make_pair(0, std::string("state normal\ninvalidations 0\n")));
    EXPECT_EQ(Ctl({"read", "hci0", "AA:BB:CC:DD:EE:99", "3"}), std::make_pair(1, std::string()));
    EXPECT_EQ(ctl_err_,
              "bluetoothd-sim-ctl: read: org.bluez.Error.DoesNotExist: Device does not exist\n");

    // Usage errors.
    EXPECT_EQ(Ctl({"read", "hci0", kPeer}).first, 2);
    EXPECT_EQ(Ctl({"read", "hci0", kPeer, "0x10000"}).first, 2);
    EXPECT_EQ(Ctl({"write", "hci0", kPeer, "3", "0G"}).first, 2);
    EXPECT_EQ(Ctl({"write", "hci0", kPeer, "3", "123"}).first, 2);
    EXPECT_EQ(Ctl({"indication-status", "hci0", kPeer, "256"}).first, 2);
    auto help = Ctl({"--help"});
    EXPECT_NE(help.second.find("attributes [ADAPTER]"), std::string::npos);
}

}  // namespace
