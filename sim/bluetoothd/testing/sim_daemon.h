#pragma once
// Test harness for programs that talk to the Bluetooth daemon: starts bluetoothd-sim on a private
// bus and drives it through its control interface. One instance per test fixture; every wait has
// a time limit.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_client.h"
#include "child_process.h"
#include "private_bus.h"

namespace addons::sim {

class SimDaemon {
public:
    // Starts the stand-in with `args` on `bus` and waits until it owns "org.bluez".
    static std::unique_ptr<SimDaemon> start(const PrivateBus& bus,
                                            std::vector<std::string> args = {});

    ChildProcess& process() { return *process_; }
    BusClient& control() { return *control_; }
    // What the stand-in logged so far (read up to now).
    const std::string& log();
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

    // The result of a control call that asked an agent something.
    struct AgentOutcome {
        std::string control_error;  // the control call itself failed (no agent, bad arguments)
        std::string error_name;     // the agent's error reply
        std::string error_message;
        std::vector<std::string> values;  // the agent's reply arguments ("s 1234", "u 42")
        bool replied() const { return control_error.empty() && error_name.empty(); }
    };
    AgentOutcome call_agent(const std::string& adapter, const std::string& member,
                            const std::string& signature = "",
                            const std::vector<std::string>& args = {}, bool pairing = false,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));
    AgentOutcome release_agent(const std::string& adapter);

    struct Agent {
        std::string owner;
        std::string path;
        std::string capability;
    };
    std::optional<Agent> agent(const std::string& adapter = "");
    // Waits until an agent is registered on the adapter (or, with `present` false, none is).
    bool wait_for_agent(const std::string& adapter = "", bool present = true,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct Device {
        std::string path;
        bool paired = false;
    };
    std::optional<Device> device(const std::string& adapter, const std::string& address);

    BusClient::Reply add_adapter(const std::string& name, const std::string& address);
    BusClient::Reply remove_adapter(const std::string& adapter);
    BusClient::Reply add_device(const std::string& adapter, const std::string& address,
                                const std::string& method, const std::string& answer = "",
                                unsigned link_delay_ms = 0);
    BusClient::Reply leave();

    // Remote devices' links, as a simulated connection sets them up. kind: "bredr",
    // "le-public" or "le-random"; security 1 to 3.
    BusClient::Reply set_device_link(const std::string& adapter, const std::string& address,
                                     const std::string& kind, unsigned security);
    BusClient::Reply set_tx_power(const std::string& adapter, const std::string& address,
                                  int level);
    // Connects the device (its object is published first); the reply carries its path.
    BusClient::Reply connect_device(const std::string& adapter, const std::string& address);
    BusClient::Reply disconnect_device(const std::string& adapter, const std::string& address);
    // A raw "PropertyChanged" (name, boolean) from the device, changing nothing.
    BusClient::Reply emit_device_property(const std::string& adapter, const std::string& address,
                                          const std::string& name, bool value);
    // The device's object path, "<adapter path>/dev_XX_XX_XX_XX_XX_XX" ("" without the adapter).
    std::string device_path(const std::string& adapter, const std::string& address);
    // The adapter's object path through the manager's FindAdapter ("" if it fails).
    std::string adapter_path(const std::string& adapter);

private:
    SimDaemon() = default;
    BusClient::Reply control_call(const char* member, const std::vector<std::string>& strings,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

    std::optional<ChildProcess> process_;
    std::unique_ptr<BusClient> control_;
};

}  // namespace addons::sim
