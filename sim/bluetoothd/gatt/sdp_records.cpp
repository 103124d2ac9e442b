#include "gatt/sdp_records.h"

#include <algorithm>
#include <utility>

namespace addons::bluetoothd {

namespace {
// Shared by every adapter: attrib_free_sdp names a record without its adapter.
uint32_t g_next_record = 0x10000;
}  // namespace

uint32_t SdpRecords::add(uint16_t service, std::string name) {
    uint32_t record = g_next_record++;
    records_.push_back({record, service, std::move(name)});
    return record;
}

bool SdpRecords::remove(uint32_t record) {
    auto it = std::find_if(records_.begin(), records_.end(),
                           [record](const SdpRecord& r) { return r.record == record; });
    if (it == records_.end()) return false;
    records_.erase(it);
    return true;
}

}  // namespace addons::bluetoothd
