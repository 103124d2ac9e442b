#pragma once
// The SDP records that publish an adapter's GATT services over BR/EDR: one per call of
// attrib_create_sdp, naming the service's first handle and the name given. Record handles are
// unique in the process and count up from 0x10000, as the daemon's SDP server gives them out
// (lower handles are its own). Single-threaded.
#include <cstdint>
#include <string>
#include <vector>

namespace addons::bluetoothd {

struct SdpRecord {
    uint32_t record;
    uint16_t service;  // the handle of the primary service declaration
    std::string name;
};

class SdpRecords {
public:
    // The new record's handle.
    uint32_t add(uint16_t service, std::string name);
    bool remove(uint32_t record);
    const std::vector<SdpRecord>& records() const { return records_; }

private:
    std::vector<SdpRecord> records_;
};

}  // namespace addons::bluetoothd
