/*
 * Keeps an adapter's remote devices in a map keyed by address; adding one whose address is already
 * there changes nothing and returns false.
 */
#include "adapter.h"

namespace addons::bluetoothd {

RemoteDevice* Adapter::find_device(const std::string& canonical_address) {
    auto it = devices_.find(canonical_address);
    return it == devices_.end() ? nullptr : &it->second;
}

bool Adapter::add_device(RemoteDevice device) {
    // The key is a copy of its own, so it does not depend on the device being moved in the same
    // call.
    std::string key = device.address;
    return devices_.emplace(key, std::move(device)).second;
}

bool Adapter::remove_device(const std::string& canonical_address) {
    return devices_.erase(canonical_address) != 0;
}

}  // namespace addons::bluetoothd
