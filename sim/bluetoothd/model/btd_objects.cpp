/*
 * Keeps one handle per adapter and one per pair of adapter and device, made on first request by
 * handle_of and owned by maps in a single process-wide Handles. Each owning map has a reverse map
 * keyed by the handle's address, so a raw pointer is looked up before anything is read through it.
 * The two must change together: handle_of fills both, and the forget functions erase from both.
 * The host daemon's pointer is kept in the same place, without ownership.
 */
#include "btd_objects.h"

#include <map>
#include <memory>
#include <utility>

namespace addons::bluetoothd {

namespace {

// Single-threaded like the rest of the daemon: handles are made and looked up on the main loop.
struct Handles {
    std::map<Adapter*, std::unique_ptr<btd_adapter>> adapters;
    std::map<std::pair<Adapter*, RemoteDevice*>, std::unique_ptr<btd_device>> devices;
    // Reverse lookups, so a pointer from a plug-in is checked before it is used.
    std::map<const btd_adapter*, Adapter*> adapter_of;
    std::map<const btd_device*, btd_device*> device_of;
    Daemon* daemon = nullptr;
};

Handles& handles() {
    static Handles* all = new Handles;  // outlives every static destructor that may look it up
    return *all;
}

}  // namespace

Adapter* adapter_of(btd_adapter* handle) {
    if (handle == nullptr) return nullptr;
    auto& all = handles();
    auto it = all.adapter_of.find(handle);
    return it == all.adapter_of.end() ? nullptr : it->second;
}

btd_adapter* handle_of(Adapter& adapter) {
    auto& all = handles();
    auto& slot = all.adapters[&adapter];
    // The lookup above inserts an empty slot for a new adapter, so an empty slot means the handle
    // has yet to be made.
    if (!slot) {
        slot = std::make_unique<btd_adapter>(btd_adapter{&adapter});
        all.adapter_of[slot.get()] = &adapter;
    }
    return slot.get();
}

RemoteDevice* device_of(btd_device* handle) {
    if (handle == nullptr) return nullptr;
    auto& all = handles();
    // The handle is dereferenced only once its address is found, so a forgotten one gives null
    // without a read.
    return all.device_of.count(handle) != 0 ? handle->device : nullptr;
}

Adapter* device_adapter(btd_device* handle) {
    if (handle == nullptr) return nullptr;
    auto& all = handles();
    return all.device_of.count(handle) != 0 ? handle->adapter : nullptr;
}

btd_device* handle_of(Adapter& adapter, RemoteDevice& device) {
    auto& all = handles();
    auto& slot = all.devices[{&adapter, &device}];
    if (!slot) {
        slot = std::make_unique<btd_device>(btd_device{&adapter, &device});
        all.device_of[slot.get()] = slot.get();
    }
    return slot.get();
}

void forget_handle(Adapter& adapter, RemoteDevice& device) {
    auto& all = handles();
    auto it = all.devices.find({&adapter, &device});
    if (it == all.devices.end()) return;
    // The reverse entry goes first, while the unique_ptr still holds the address that is its key.
    all.device_of.erase(it->second.get());
    all.devices.erase(it);
}

void forget_handles(Adapter& adapter) {
    auto& all = handles();
    for (auto it = all.devices.begin(); it != all.devices.end();) {
        if (it->first.first == &adapter) {
            all.device_of.erase(it->second.get());
            it = all.devices.erase(it);
        } else {
            ++it;
        }
    }
    // Device handles are made without an adapter handle, so there may be none to erase here.
    auto it = all.adapters.find(&adapter);
    if (it == all.adapters.end()) return;
    all.adapter_of.erase(it->second.get());
    all.adapters.erase(it);
}

Daemon* host_daemon() {
    return handles().daemon;
}

void set_host_daemon(Daemon* daemon) {
    handles().daemon = daemon;
}

}  // namespace addons::bluetoothd
