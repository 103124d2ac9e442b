// Remote devices as plug-ins and clients see them: a path from creation and an object once
// connected, the link kind, address type and security level behind the device functions, the
// transmit power read and its refusals, the connection's "PropertyChanged" signals, and the
// control methods' refusals.
#include <cerrno>
#include <string>
#include <vector>

#include "plugin_host_fixture.h"

namespace addons::bluetoothd {
namespace {

using namespace std::chrono_literals;

constexpr const char kDevice[] = "AA:BB:CC:DD:EE:FF";

class RemoteDevicesTest : public PluginHostTest {
protected:
    sim::BusClient::Reply PluginWithPath(const std::string& adapter, const char* member,
                                         const std::string& path) {
        return CallPlugin(adapter, member, [path](DBusMessage* m) {
            const char* p = path.c_str();
            dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
        });
    }
    int TxPower(const std::string& path) {
        auto reply = PluginWithPath("", "TxPower", path);
        dbus_int32_t result = 1;
        EXPECT_TRUE(reply.ok()) << reply.error_name;
        if (reply.ok()) {
            dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_INT32, &result,
                                  DBUS_TYPE_INVALID);
        }
        return result;
    }
    static std::string PropertiesConnected(sim::BusClient& client, const std::string& path) {
        sim::MessagePtr call =
            sim::MethodCall("org.bluez", path.c_str(), "org.bluez.Device", "GetProperties");
        auto reply = client.call(call.get());
        if (!reply.ok()) return reply.error_name;
        // a{sv}: find "Connected".
        DBusMessageIter iter, dict, entry, variant;
        dbus_message_iter_init(reply.message.get(), &iter);
        dbus_message_iter_recurse(&iter, &dict);
        while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
            const char* name = nullptr;
            dbus_message_iter_recurse(&dict, &entry);
            dbus_message_iter_get_basic(&entry, &name);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &variant);
            if (std::string(name) == "Connected") {
                dbus_bool_t b = FALSE;
                dbus_message_iter_get_basic(&variant, &b);
                return b ? "true" : "false";
            }
            dbus_message_iter_next(&dict);
        }
        return "missing";
    }
};

TEST_F(RemoteDevicesTest, HasItsPathFromCreationAndItsObjectOnceConnected) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    EXPECT_EQ(path, daemon_->adapter_path("") + "/dev_AA_BB_CC_DD_EE_FF");
    // Plug-ins find it at once; clients see no object yet.
    auto info = PluginWithPath("", "Device", path);
    ASSERT_TRUE(info.ok()) << info.error_name << " " << info.error_message;
    const char* device_path = nullptr;
    dbus_message_get_args(info.message.get(), nullptr, DBUS_TYPE_STRING, &device_path,
                          DBUS_TYPE_INVALID);
    EXPECT_EQ(device_path, path);
    EXPECT_EQ(daemon_->device("", kDevice)->path, "/");

    auto connected = daemon_->connect_device("", kDevice);
    ASSERT_TRUE(connected.ok());
    EXPECT_EQ(sim::ReplyString(connected.message.get()), path);
    EXPECT_EQ(daemon_->device("", kDevice)->path, path);
    EXPECT_FALSE(daemon_->device("", kDevice)->paired);
    EXPECT_EQ(PropertiesConnected(client(), path), "true");
    ASSERT_TRUE(daemon_->disconnect_device("", kDevice).ok());
    EXPECT_EQ(PropertiesConnected(client(), path), "false");
}

TEST_F(RemoteDevicesTest, PluginsSeeTheLinkKindAddressTypeAndSecurity) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    const struct {
        const char* kind;  // "" leaves the new device's link as it is
        unsigned security;
        uint8_t type;
        bool bredr;
    } cases[] = {
        {"", 1, 0, true},
        {"le-public", 2, 1, false},
        {"le-random", 3, 2, false},
        {"bredr", 2, 0, true},
    };
    for (const auto& c : cases) {
        if (*c.kind) {
            ASSERT_TRUE(daemon_->set_device_link("", kDevice, c.kind, c.security).ok());
        }
        auto info = PluginWithPath("", "Device", path);
        ASSERT_TRUE(info.ok()) << info.error_name;
        const char *device_path = nullptr, *address = nullptr;
        unsigned char type = 0xFF;
        dbus_bool_t bredr = FALSE;
        dbus_uint32_t level = 0;
        ASSERT_TRUE(dbus_message_get_args(info.message.get(), nullptr, DBUS_TYPE_STRING,
                                          &device_path, DBUS_TYPE_STRING, &address, DBUS_TYPE_BYTE,
                                          &type, DBUS_TYPE_BOOLEAN, &bredr, DBUS_TYPE_UINT32,
                                          &level, DBUS_TYPE_INVALID));
        EXPECT_STREQ(address, kDevice) << c.kind;
        EXPECT_EQ(type, c.type) << c.kind;
        EXPECT_EQ(bredr != 0, c.bredr) << c.kind;
        // The highest level device_is_seclevel_sufficient accepts is the link's own.
        EXPECT_EQ(level, c.security) << c.kind;
    }
}

TEST_F(RemoteDevicesTest, FindsADeviceOnlyOnItsOwnAdapter) {
    StartWithPlugin({"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"});
    ASSERT_TRUE(daemon_->add_device("hci0", kDevice, "none").ok());
    std::string path = daemon_->device_path("hci0", kDevice);
    EXPECT_TRUE(PluginWithPath("hci0", "Device", path).ok());
    auto other = PluginWithPath("hci1", "Device", path);
    EXPECT_EQ(other.error_name, "org.bluez.Error.Failed");
    EXPECT_EQ(other.error_message, "no such device");
}

TEST_F(RemoteDevicesTest, FunctionsAcceptNullAndStaleHandles) {
    StartWithPlugin();
    auto reply = CallPlugin("", "NullHandles");
    ASSERT_TRUE(reply.ok()) << reply.error_name;
    EXPECT_EQ(sim::ReplyString(reply.message.get()), "");
}

TEST_F(RemoteDevicesTest, ReadsTheTransmitPowerOfConnectedDevicesOnALaterTurn) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    EXPECT_EQ(TxPower(path), -ENOTCONN);
    EXPECT_EQ(TxPower(daemon_->adapter_path("") + "/dev_00_00_00_00_00_01"), -EINVAL);
    ASSERT_TRUE(daemon_->set_device_link("", kDevice, "le-public", 1).ok());
    ASSERT_TRUE(daemon_->set_tx_power("", kDevice, -42).ok());
    ASSERT_TRUE(daemon_->connect_device("", kDevice).ok());
    EXPECT_EQ(TxPower(path), 0);
    EXPECT_TRUE(WaitForLog("alpha: tx power of " + path + ": -42, status 0, adapter " +
                           daemon_->adapter_path("")));
    // The callback came after the method had returned its 0.
    EXPECT_LT(PositionInLog("transmit power read of " + std::string(kDevice)),
              PositionInLog("alpha: tx power of"));
    EXPECT_EQ(CountInLog("alpha: tx power of"), 1u);
    ASSERT_TRUE(daemon_->disconnect_device("", kDevice).ok());
    EXPECT_EQ(TxPower(path), -ENOTCONN);
}

TEST_F(RemoteDevicesTest, SignalsAConnectionChangeOnceAndARemovalDisconnectsFirst) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    SignalRecorder changes(client(), "org.bluez.Device", "PropertyChanged");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(daemon_->connect_device("", kDevice).ok());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(daemon_->disconnect_device("", kDevice).ok());
    ASSERT_TRUE(daemon_->connect_device("", kDevice).ok());
    SignalRecorder removals(client(), "org.bluez.Adapter", "DeviceRemoved");
    sim::MessagePtr remove =
        sim::MethodCall("org.bluez", "/org/bluez/sim", "org.bluez.sim.Control", "RemoveDevice");
    const char* adapter = "";
    const char* address = kDevice;
    dbus_message_append_args(remove.get(), DBUS_TYPE_STRING, &adapter, DBUS_TYPE_STRING, &address,
                             DBUS_TYPE_INVALID);
    ASSERT_TRUE(client().call(remove.get()).ok());
    ASSERT_TRUE(changes.wait_for(4));
    ASSERT_TRUE(removals.wait_for(1));
    client().dispatch_until([] { return false; }, 200ms);
    std::vector<PropertyChange> seen;
    for (const auto& s : changes.signals()) seen.push_back(read_property_change(s.get()));
    EXPECT_EQ(seen, (std::vector<PropertyChange>{{path, "Connected", "b true"},
                                                 {path, "Connected", "b false"},
                                                 {path, "Connected", "b true"},
                                                 {path, "Connected", "b false"}}));
    for (const auto& s : changes.signals()) EXPECT_STREQ(dbus_message_get_signature(s.get()), "sv");
    EXPECT_LT(PositionInLog("device AA:BB:CC:DD:EE:FF disconnected"),
              PositionInLog("device AA:BB:CC:DD:EE:FF removed"));
}

TEST_F(RemoteDevicesTest, EmitsARawPropertyChangeUnchangedAndChangesNothing) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    SignalRecorder changes(client(), "org.bluez.Device", "PropertyChanged");
    ASSERT_TRUE(daemon_->emit_device_property("", kDevice, "Connected", true).ok());
    // Any value type passes through, containers too.
    sim::MessagePtr call = sim::MethodCall("org.bluez", "/org/bluez/sim", "org.bluez.sim.Control",
                                           "EmitDeviceProperty");
    DBusMessageIter iter, variant, array;
    dbus_message_iter_init_append(call.get(), &iter);
    for (const char* text : {"", kDevice, "UUIDs"}) {
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text);
    }
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "as", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &array);
    for (const char* uuid : {"0x1800", "0x1801"}) {
        dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &uuid);
    }
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&iter, &variant);
    ASSERT_TRUE(client().call(call.get()).ok());
    ASSERT_TRUE(changes.wait_for(2));
    EXPECT_EQ(read_property_change(changes.signals()[0].get()),
              (PropertyChange{path, "Connected", "b true"}));
    EXPECT_EQ(read_property_change(changes.signals()[1].get()),
              (PropertyChange{path, "UUIDs", "as"}));
    // The raw signal changed nothing: the device is not connected, has no object yet.
    EXPECT_EQ(daemon_->device("", kDevice)->path, "/");
    EXPECT_EQ(TxPower(path), -ENOTCONN);
}

TEST_F(RemoteDevicesTest, ControlRefusesBadDeviceArguments) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    const struct {
        const char* what;
        sim::BusClient::Reply reply;
        const char* error;
    } cases[] = {
        {"unknown kind", daemon_->set_device_link("", kDevice, "usb", 1),
         "org.bluez.Error.InvalidArguments"},
        {"security 0", daemon_->set_device_link("", kDevice, "bredr", 0),
         "org.bluez.Error.InvalidArguments"},
        {"security 4", daemon_->set_device_link("", kDevice, "bredr", 4),
         "org.bluez.Error.InvalidArguments"},
        {"power 128", daemon_->set_tx_power("", kDevice, 128), "org.bluez.Error.InvalidArguments"},
        {"power -129", daemon_->set_tx_power("", kDevice, -129),
         "org.bluez.Error.InvalidArguments"},
        {"power 127", daemon_->set_tx_power("", kDevice, 127), ""},
        {"power -128", daemon_->set_tx_power("", kDevice, -128), ""},
        {"no such device", daemon_->connect_device("", "00:00:00:00:00:01"),
         "org.bluez.Error.DoesNotExist"},
        {"not an address", daemon_->disconnect_device("", "nowhere"),
         "org.bluez.Error.InvalidArguments"},
        {"no such adapter", daemon_->connect_device("hci7", kDevice),
         "org.bluez.Error.NoSuchAdapter"},
        {"raw property of no device",
         daemon_->emit_device_property("", "00:00:00:00:00:01", "X", true),
         "org.bluez.Error.DoesNotExist"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reply.error_name, c.error) << c.what;
}

TEST_F(RemoteDevicesTest, CommandLineClientDrivesTheDevice) {
    StartWithPlugin();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "none").ok());
    std::string path = daemon_->device_path("", kDevice);
    auto ctl = [](std::vector<std::string> args) {
        args.insert(args.begin(), bluetoothd_sim_ctl_path());
        auto child = addons::testing::ChildProcess::start(args);
        EXPECT_TRUE(child);
        auto status = child->wait_exit(10s);
        return std::make_pair(status.value_or(-1), child->out());
    };
    using Outcome = std::pair<int, std::string>;
    EXPECT_EQ(ctl({"set-link", "", kDevice, "le-random", "3"}), (Outcome{0, ""}));
    EXPECT_EQ(ctl({"set-tx-power", "", kDevice, "-7"}), (Outcome{0, ""}));
    EXPECT_EQ(ctl({"connect", "", kDevice}), (Outcome{0, "o " + path + "\n"}));
    EXPECT_EQ(TxPower(path), 0);
    EXPECT_TRUE(WaitForLog("alpha: tx power of " + path + ": -7"));
    EXPECT_EQ(ctl({"emit-property", "", kDevice, "Trusted", "b", "true"}), (Outcome{0, ""}));
    EXPECT_TRUE(WaitForLog("alpha: PropertyChanged " + path + " Trusted 1"));
    EXPECT_EQ(ctl({"disconnect", "", kDevice}), (Outcome{0, ""}));
    EXPECT_EQ(ctl({"set-tx-power", "", kDevice, "200"}).first, 1);  // the daemon refuses it
    EXPECT_EQ(ctl({"set-tx-power", "", kDevice, "loud"}).first, 2);
    EXPECT_EQ(ctl({"emit-property", "", kDevice, "Trusted", "as", "x"}).first, 2);
    EXPECT_EQ(ctl({"connect", ""}).first, 2);
}

}  // namespace
}  // namespace addons::bluetoothd
