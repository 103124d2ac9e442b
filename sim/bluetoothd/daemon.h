#pragma once
// The stand-in daemon's state and its rules: the adapters in the order they were added (the
// first is the default adapter), agent registration and release, remote devices and the device
// objects that pairing creates. The D-Bus interfaces (manager, adapter, device, control) are
// thin tables over these members. Single-threaded: everything runs on the main loop.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "main_loop.h"
#include "object_layer.h"

namespace addons::bluetoothd {

inline constexpr const char kBusName[] = "org.bluez";
inline constexpr const char kManagerInterface[] = "org.bluez.Manager";
inline constexpr const char kAdapterInterface[] = "org.bluez.Adapter";
inline constexpr const char kDeviceInterface[] = "org.bluez.Device";

struct DaemonOptions {
    // How long the daemon waits for an agent's answer.
    std::chrono::milliseconds agent_timeout{25000};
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

    // Adapters. The path is "/org/bluez/<pid>/<name>", as the daemon names them.
    Adapter* add_adapter(const std::string& name, const std::string& address, Failure* failure);
    // Releases the adapter's agent, removes its devices' objects and its own.
    void remove_adapter(Adapter* adapter);
    void remove_all_adapters();
    // "" is the default adapter; otherwise an adapter name or address (any case).
    Adapter* find_adapter(const std::string& pattern);
    Adapter* adapter_by_path(const std::string& path);
    const std::vector<std::unique_ptr<Adapter>>& adapters() const { return adapters_; }

    // Agents.
    std::optional<Failure> register_agent(Adapter& adapter, AgentRef agent);
    std::optional<Failure> unregister_agent(Adapter& adapter, const std::string& sender,
                                            const std::string& path);
    // Sends Release to the registered agent and forgets it at once; `done` gets the agent's
    // reply. False if the adapter has no agent.
    bool release_agent(Adapter& adapter, ObjectLayer::ReplyCallback done);

    // Devices.
    std::optional<Failure> add_device(Adapter& adapter, RemoteDevice device);
    std::optional<Failure> remove_device(Adapter& adapter, const std::string& address);
    // Marks the device paired and publishes its object; returns its path.
    std::string create_device_object(Adapter& adapter, RemoteDevice& device);

    // Sends `call` to an agent; the reply (or the error) is logged and handed to `done`.
    void call_agent(const std::string& what, DBusMessage* call, ObjectLayer::ReplyCallback done);

private:
    void drop_agent(Adapter& adapter, const char* why);

    ObjectLayer& bus_;
    MainLoop& loop_;
    DaemonOptions options_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
};

std::string DescribeReply(DBusMessage* reply);

}  // namespace addons::bluetoothd
