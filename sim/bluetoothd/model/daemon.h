#pragma once
// The stand-in daemon's state and its rules: the adapters in the order they were added (the
// first is the default adapter), agent registration and release, remote devices and the device
// objects that pairing creates. The D-Bus interfaces (manager, adapter, device, control) are
// thin tables over these members. Single-threaded: everything runs on the main loop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "bus_names.h"
#include "main_loop.h"
#include "object_layer.h"
#include "result.h"

namespace addons::bluetoothd {

inline constexpr const char kManagerInterface[] = "org.bluez.Manager";
inline constexpr const char kAdapterInterface[] = "org.bluez.Adapter";
inline constexpr const char kDeviceInterface[] = "org.bluez.Device";

struct DaemonOptions {
    // How long the daemon waits for an agent's answer.
    std::chrono::milliseconds agent_timeout{25000};
};

// Whether `name` can name an adapter: letters, digits and "_", as it becomes an element of the
// adapter's object path.
bool valid_adapter_name(const std::string& name);

// What a layer above learns of the adapters as they come and go: the plug-in host probes each
// new adapter with its drivers and takes it back from them before anything of it goes.
class AdapterObserver {
public:
    // The adapter is added and announced.
    virtual void adapter_added(Adapter& adapter) = 0;
    // The adapter is about to go; all of it is still there.
    virtual void adapter_removing(Adapter& adapter) = 0;

protected:
    ~AdapterObserver() = default;
};

// A failure as the daemon reports it: a D-Bus error name and its text.
struct Failure {
    std::string name;
    std::string text;
};

class Daemon {
public:
    Daemon(ObjectLayer& bus, MainLoop& loop, DaemonOptions options);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    ObjectLayer& bus() { return bus_; }
    MainLoop& loop() { return loop_; }
    const DaemonOptions& options() const { return options_; }

    // Publishes the manager on "/" (the control interface is published by its own table).
    void publish_manager();

    // At most one observer, which must outlive the daemon or be unset first (nullptr).
    void set_adapter_observer(AdapterObserver* observer) { observer_ = observer; }

    // Adapters. The path is "/org/bluez/<pid>/<name>", as the daemon names them. The observer
    // hears of a new adapter last.
    Result<Adapter*, Failure> add_adapter(const std::string& name, const std::string& address);
    // Tells the observer first, then releases the adapter's agent, removes its
    // devices' objects and its own.
    void remove_adapter(Adapter* adapter);
    void remove_all_adapters();
    // "" is the default adapter; otherwise an adapter name or address (any case).
    Adapter* find_adapter(const std::string& pattern);
    Adapter* adapter_by_path(const std::string& path);
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }

    // Agents.
    Result<void, Failure> register_agent(Adapter& adapter, AgentRef agent);
    Result<void, Failure> unregister_agent(Adapter& adapter, const std::string& sender,
                                           const std::string& path);
    // Sends Release to the registered agent and forgets it at once; `done` gets the agent's
    // reply. False if the adapter has no agent.
    bool release_agent(Adapter& adapter, ObjectLayer::ReplyCallback done);

    // Devices. A device's path "<adapter path>/dev_XX_XX_XX_XX_XX_XX" is set when it is added;
    // its object "org.bluez.Device" is published when it pairs or connects. Removing a connected
    // device disconnects it first. Both give the refusal as the error.
    Result<void, Failure> add_device(Adapter& adapter, RemoteDevice device);
    Result<void, Failure> remove_device(Adapter& adapter, const std::string& address);
    // Marks the device paired and publishes its object; returns its path.
    std::string create_device_object(Adapter& adapter, RemoteDevice& device);
    // Publishes the device's object if it is not yet (DeviceCreated on the adapter).
    void publish_device(Adapter& adapter, RemoteDevice& device);

    // The link, as a connection sets it up.
    void set_device_link(Adapter& adapter, RemoteDevice& device, LinkKind link, int security);
    void set_tx_power(Adapter& adapter, RemoteDevice& device, int8_t level);
    // Publishes the object if needed and marks the device connected; "PropertyChanged"
    // ("Connected", true) on "org.bluez.Device" when that changes anything.
    void connect_device(Adapter& adapter, RemoteDevice& device);
    // ("Connected", false) when the device was connected.
    void disconnect_device(Adapter& adapter, RemoteDevice& device);
    // "PropertyChanged" (name, variant) from the device's path; `append_value` appends the
    // variant and returns a description of it for the log, or "" on failure (nothing is sent).
    bool emit_device_property(const RemoteDevice& device, const std::string& name,
                              const std::function<std::string(DBusMessageIter*)>& append_value);
    // A transmit power read: 0, then `done` on a later turn of the main loop, unless the device
    // or its adapter goes first; -ENOTCONN when the device is not connected.
    int read_tx_power(Adapter& adapter, RemoteDevice& device,
                      std::function<void(Adapter&, RemoteDevice&)> done);

    // Sends `call` to an agent; the reply (or the error) is logged and handed to `done`.
    void call_agent(const std::string& what, DBusMessage* call, ObjectLayer::ReplyCallback done);

private:
    struct TxPowerRead {
        Adapter* adapter;
        RemoteDevice* device;
        std::function<void(Adapter&, RemoteDevice&)> done;
    };

    void drop_agent(Adapter& adapter, const char* why);
    void forget_tx_power_reads(const Adapter& adapter, const RemoteDevice* device);

    ObjectLayer& bus_;
    MainLoop& loop_;
    DaemonOptions options_;
    AdapterObserver* observer_ = nullptr;
    std::vector<std::unique_ptr<Adapter>> adapters_;
    std::map<uint64_t, TxPowerRead> tx_power_reads_;
    uint64_t next_tx_power_read_ = 1;
};

std::string describe_reply(DBusMessage* reply);

}  // namespace addons::bluetoothd
