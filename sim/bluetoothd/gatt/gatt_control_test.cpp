// The GATT side of the stand-in as tests and people reach it: the control methods on a real bus,
// through the SimGatt harness and through bluetoothd-sim-ctl, on bluetoothd-sim with its normal
// database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "private_bus.h"
#include "sim_daemon.h"
#include "sim_gatt.h"

namespace {

using addons::sim::PrivateBus;
using addons::sim::SimDaemon;
using addons::sim::SimGatt;

constexpr const char kPeer[] = "AA:BB:CC:DD:EE:01";

class GattControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = PrivateBus::start();
        ASSERT_TRUE(bus_);
        daemon_ = SimDaemon::start(*bus_, {"--adapter", "hci0,00:11:22:33:44:55"});
        ASSERT_TRUE(daemon_);
        gatt_.emplace(*daemon_);
        ASSERT_TRUE(daemon_->add_device("hci0", kPeer, "none").ok());
    }

    SimGatt& gatt() { return *gatt_; }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<SimDaemon> daemon_;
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
    EXPECT_EQ(handles, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 0x10, 0x11, 0x12, 0x13}));
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0].type, "0x2800");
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
    EXPECT_EQ(gatt().read("hci0", kPeer, 3).control_error,
              "org.bluez.Error.NotConnected: Not connected");
    EXPECT_EQ(gatt().write("hci0", kPeer, 0x13, {1, 0}).control_error,
              "org.bluez.Error.NotConnected: Not connected");
    EXPECT_EQ(gatt().read("hci0", "AA:BB:CC:DD:EE:99", 3).control_error,
              "org.bluez.Error.DoesNotExist: Device does not exist");
    EXPECT_EQ(gatt().read("hci9", kPeer, 3).control_error,
              "org.bluez.Error.NoSuchAdapter: No such adapter");
    EXPECT_EQ(gatt().read("hci0", "not an address", 3).control_error,
              "org.bluez.Error.InvalidArguments: Invalid address");
    EXPECT_FALSE(gatt().server("hci9"));
    EXPECT_TRUE(gatt().attributes("hci9").empty());
    EXPECT_EQ(gatt().clear_deliveries("hci9").error_name, "org.bluez.Error.NoSuchAdapter");
    EXPECT_EQ(gatt().set_client_config("hci0", "AA:BB:CC:DD:EE:99", 0x13, 1).error_name,
              "org.bluez.Error.DoesNotExist");
}

TEST_F(GattControlTest, ConfigurationsAndStatusesNeedNoConnection) {
    EXPECT_TRUE(gatt().set_client_config("hci0", kPeer, 0x13, 0x0002).ok());
    EXPECT_TRUE(gatt().set_indication_status("hci0", kPeer, 0x80).ok());
    EXPECT_TRUE(gatt().deliveries("hci0").empty());
    EXPECT_TRUE(gatt().clear_deliveries("hci0").ok());
}

}  // namespace
