#include "adapter.h"

#include "btd_objects.h"

namespace addons::bluetoothd {

Adapter::Adapter(std::string name, std::string address, std::string path)
    : name_(std::move(name)), address_(std::move(address)), path_(std::move(path)) {}

Adapter::~Adapter() {
    // The GATT server may still hand handles to plug-in callbacks as it goes; forget them after.
    attachment_.reset();
    forget_handles(*this);
}

RemoteDevice* Adapter::find_device(const std::string& canonical_address) {
    auto it = devices_.find(canonical_address);
    return it == devices_.end() ? nullptr : &it->second;
}

RemoteDevice* Adapter::find_device_by_path(const std::string& path) {
    for (auto& entry : devices_) {
        if (entry.second.path == path) return &entry.second;
    }
    return nullptr;
}

bool Adapter::add_device(RemoteDevice device) {
    std::string key = device.address;
    return devices_.emplace(key, std::move(device)).second;
}

bool Adapter::remove_device(const std::string& canonical_address) {
    auto it = devices_.find(canonical_address);
    if (it == devices_.end()) return false;
    forget_handle(*this, it->second);
    devices_.erase(it);
    return true;
}

}  // namespace addons::bluetoothd
