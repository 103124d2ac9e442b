#pragma once
// Per-peer client characteristic configurations: what each remote device wrote to a client
// configuration descriptor (type 0x2902), two bytes little-endian, kept per peer address and
// descriptor handle. A peer that wrote nothing sees the descriptor's stored value. Bit 0x0001
// enables notifications, 0x0002 indications. Single-threaded.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace addons::bluetoothd {

inline constexpr uint16_t kNotificationsEnabled = 0x0001;
inline constexpr uint16_t kIndicationsEnabled = 0x0002;

class ClientConfigs {
public:
    void set(const std::string& peer, uint16_t handle, uint16_t value) {
        values_[{peer, handle}] = value;
    }
    // The peer's own value, if it wrote one.
    std::optional<uint16_t> get(const std::string& peer, uint16_t handle) const {
        auto it = values_.find({peer, handle});
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // Every peer's value for a descriptor that is gone.
    void forget_handle(uint16_t handle);
    void clear() { values_.clear(); }

private:
    std::map<std::pair<std::string, uint16_t>, uint16_t> values_;
};

}  // namespace addons::bluetoothd
