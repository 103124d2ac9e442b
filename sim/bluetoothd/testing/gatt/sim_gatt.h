#pragma once
// Test harness for the GATT side of the daemon stand-in: a simulated remote device reads and
// writes attributes as an ATT client would, sets its client configurations and its answer to
// indications; the attribute database, what reached which peer and the GATT server's state are
// read back. Everything goes through the control interface of a running bluetoothd-sim
// (SimDaemon), so the plug-ins under test run inside it unchanged.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bus_client.h"
#include "sim_daemon.h"

namespace addons::sim {

class SimGatt {
public:
    explicit SimGatt(SimDaemon& daemon);

    struct Attribute {
        uint16_t handle;
        std::string type;  // "0x2800" or "0000A00C-0000-0000-0123-456789ABCDEF"
        int read_req;
        int write_req;
        std::vector<uint8_t> value;
        std::string read_cb;  // dynamic symbol name, "<file>+0x<offset>", or "" for none
        std::string write_cb;
        uint64_t cb_data;
    };
    struct AttResult {
        // The control call failed: "<error name>: <text>", as
        // "org.bluez.Error.NotConnected: Not connected"; empty when the ATT exchange took place.
        std::string control_error;
        uint8_t error = 0;  // the ATT error the device got, 0 for success
        std::vector<uint8_t> value;
        bool ok() const { return control_error.empty() && error == 0; }
    };
    struct Delivery {
        std::string address;
        std::string kind;  // "notification" or "indication"
        uint16_t handle;
        std::vector<uint8_t> value;
    };
    struct Sdp {
        uint32_t record;
        uint16_t service;
        std::string name;
    };
    struct ServerState {
        std::string state;  // "normal", "empty" or "stopped"
        unsigned invalidations;
        std::vector<Sdp> sdp;
    };

    // The adapter's attribute database in handle order (empty if the call fails).
    std::vector<Attribute> attributes(const std::string& adapter = "");
    // One ATT read (offset 0: Read Request, else Read Blob): at most 22 value bytes.
    AttResult read(const std::string& adapter, const std::string& address, uint16_t handle,
                   uint16_t offset = 0, std::chrono::milliseconds limit = std::chrono::seconds(20));
    AttResult write(const std::string& adapter, const std::string& address, uint16_t handle,
                    const std::vector<uint8_t>& value,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    // All the bytes of a long value: reads at offsets 0, 22, 44... until a short reply.
    AttResult read_long(const std::string& adapter, const std::string& address, uint16_t handle);
    BusClient::Reply set_client_config(const std::string& adapter, const std::string& address,
                                       uint16_t ccc_handle, uint16_t value);
    BusClient::Reply set_indication_status(const std::string& adapter, const std::string& address,
                                           uint8_t status);
    std::vector<Delivery> deliveries(const std::string& adapter = "");
    BusClient::Reply clear_deliveries(const std::string& adapter = "");
    // nullopt if the call fails (an unknown adapter).
    std::optional<ServerState> server(const std::string& adapter = "");

private:
    BusClient::Reply call(DBusMessage* message,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    SimDaemon& daemon_;
};

}  // namespace addons::sim
