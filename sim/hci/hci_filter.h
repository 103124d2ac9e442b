#pragma once
// The raw HCI socket's receive filter, applied as the Linux kernel applies it to every packet
// that arrives for the socket.
#include <cstddef>
#include <cstdint>

namespace hci_sim {

constexpr size_t kFilterRecordSize = 16;  // struct hci_ufilter as passed to HCI_FILTER

struct Filter {
    uint32_t type_mask = 0;           // bit n: packet type n (bits of the type & 31)
    uint32_t event_mask[2] = {0, 0};  // bit n: event code n (of the code & 63)
    uint16_t opcode = 0;              // non-zero: Command Complete/Status only for this opcode

    // The socket option record: native-endian 32-bit words, 16-bit opcode, two bytes padding.
    void to_record(uint8_t (&record)[kFilterRecordSize]) const;
    // As setsockopt does: the first `length` bytes of `record` replace those of the current value.
    void update_from_record(const uint8_t* record, size_t length);
};

// Whether a packet (indicator byte first) reaches a socket with `filter`. A new socket's filter
// is all zero and lets nothing through. Command Complete and Command Status events too short to
// carry the opcode the filter asks for never match it.
bool delivers(const Filter& filter, const uint8_t* packet, size_t length);

}  // namespace hci_sim
