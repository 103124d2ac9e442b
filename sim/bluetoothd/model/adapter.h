#pragma once
// One adapter of the daemon: its name ("hci0"), address and object path, the agent registered
// on it, the remote devices in its range and the pairing it is running, if any. Plain state; the
// D-Bus side lives in adapter_interface.cpp.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_call.h"
#include "object_layer.h"
#include "remote_device.h"

namespace addons::bluetoothd {

class GattServer;

// What a layer above keeps for each adapter (the attribute server its GattServer): owned by the
// adapter and destroyed first when it goes, while the adapter and its devices are still whole.
class AdapterAttachment {
public:
    virtual ~AdapterAttachment() = default;
};

class Adapter {
public:
    Adapter(std::string name, std::string address, std::string path);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    const std::string& path() const { return path_; }

    // The adapter's GATT server and attribute database: made and defined by the attribute
    // server (gatt/gatt_server.cpp), which keeps it as this adapter's attachment.
    GattServer& gatt();
    AdapterAttachment* attachment() { return attachment_.get(); }
    void attach(std::unique_ptr<AdapterAttachment> attachment) {
        attachment_ = std::move(attachment);
    }

    // The agent registered with RegisterAgent, and the watch on its connection.
    const std::optional<AgentRef>& agent() const { return agent_; }
    void set_agent(AgentRef agent, ObjectLayer::WatchId watch) {
        agent_ = std::move(agent);
        agent_watch_ = watch;
    }
    // Forgets the agent; returns its watch (0 if none) for the caller to remove.
    ObjectLayer::WatchId clear_agent() {
        agent_.reset();
        return std::exchange(agent_watch_, 0);
    }

    RemoteDevice* find_device(const std::string& canonical_address);
    // The device whose object path is `path`, or null.
    RemoteDevice* find_device_by_path(const std::string& path);
    bool add_device(RemoteDevice device);
    bool remove_device(const std::string& canonical_address);
    const std::map<std::string, RemoteDevice>& devices() const { return devices_; }

    // The temporary agent of the CreatePairedDevice call in progress.
    const std::optional<AgentRef>& pairing_agent() const { return pairing_agent_; }
    void set_pairing_agent(std::optional<AgentRef> agent) { pairing_agent_ = std::move(agent); }

private:
    std::string name_;
    std::string address_;
    std::string path_;
    std::optional<AgentRef> agent_;
    ObjectLayer::WatchId agent_watch_ = 0;
    std::map<std::string, RemoteDevice> devices_;
    std::optional<AgentRef> pairing_agent_;
    std::unique_ptr<AdapterAttachment> attachment_;
};

}  // namespace addons::bluetoothd
