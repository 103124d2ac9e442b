/*
 * Forgets one descriptor handle for all peers by walking every stored entry.
 */
#include "gatt/client_configs.h"

namespace addons::bluetoothd {

void ClientConfigs::forget_handle(uint16_t handle) {
    for (auto it = values_.begin(); it != values_.end();) {
        it = it->first.second == handle ? values_.erase(it) : std::next(it);
    }
}

}  // namespace addons::bluetoothd
