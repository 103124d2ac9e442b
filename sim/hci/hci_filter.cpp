#include "hci_filter.h"

#include <cstring>

namespace hci_sim {
namespace {

constexpr uint8_t kEventPacket = 0x04;
constexpr uint8_t kCommandComplete = 0x0E;
constexpr uint8_t kCommandStatus = 0x0F;

bool bit_set(const uint32_t* words, unsigned bit) {
    return words[bit >> 5] & (1u << (bit & 31));
}

// Whether the opcode at `offset` of the packet is present and equal to `opcode`.
bool opcode_at(const uint8_t* packet, size_t length, size_t offset, uint16_t opcode) {
    if (length < offset + 2) return false;
    return static_cast<uint16_t>(packet[offset] | (packet[offset + 1] << 8)) == opcode;
}

}  // namespace

void Filter::to_record(uint8_t (&record)[kFilterRecordSize]) const {
    std::memset(record, 0, sizeof(record));
    std::memcpy(record, &type_mask, 4);
    std::memcpy(record + 4, event_mask, 8);
    std::memcpy(record + 12, &opcode, 2);
}

void Filter::update_from_record(const uint8_t* record, size_t length) {
    uint8_t current[kFilterRecordSize];
    to_record(current);
    if (length > sizeof(current)) length = sizeof(current);
    std::memcpy(current, record, length);
    std::memcpy(&type_mask, current, 4);
    std::memcpy(event_mask, current + 4, 8);
    std::memcpy(&opcode, current + 12, 2);
}

bool delivers(const Filter& filter, const uint8_t* packet, size_t length) {
    if (length < 1) return false;
    const uint8_t type = packet[0];
    if (!bit_set(&filter.type_mask, type & 31)) return false;
    if (type != kEventPacket) return true;
    if (length < 2) return false;  // an event without its code never comes from the driver
    const uint8_t event = packet[1] & 63;
    if (!bit_set(filter.event_mask, event)) return false;
    if (filter.opcode == 0) return true;
    // Offsets count the indicator: 04 0E plen ncmd opcode / 04 0F plen status ncmd opcode.
    if (event == kCommandComplete) return opcode_at(packet, length, 4, filter.opcode);
    if (event == kCommandStatus) return opcode_at(packet, length, 5, filter.opcode);
    return true;
}

}  // namespace hci_sim
