#include "hci_event.h"

#include <cstring>

#include "hci_defs.h"

namespace kelvar {
namespace {

uint16_t le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The reply is everything from `offset` on; a packet that ends before it is no reply.
EventVerdict reply_from(size_t offset, size_t length) {
    if (length < offset) return {};
    return {EventVerdict::kReply, offset, length - offset};
}

}  // namespace

EventVerdict classify_event(const uint8_t* packet, size_t length, uint16_t opcode,
                            int awaited_event, const uint8_t* params, size_t param_len) {
    if (length < 2) return {};
    const uint8_t code = packet[1];
    switch (code) {
    case kEventCommandComplete:
        // 04 0E plen ncmd opcode(2) return-parameters
        if (length < 6 || le16(packet + 4) != opcode) return {};
        return reply_from(6, length);
    case kEventCommandStatus:
        // 04 0F plen status ncmd opcode(2)
        if (length < 7 || le16(packet + 5) != opcode) return {};
        if (awaited_event == kEventCommandStatus) return reply_from(3, length);
        if (packet[3] != 0) return {EventVerdict::kFailed, 0, 0};
        return {};
    case kEventRemoteNameRequestComplete:
        // 04 07 plen status bdaddr(6) name; the address is the first six parameter bytes.
        if (awaited_event != kEventRemoteNameRequestComplete || length < 10 || param_len < 6 ||
            std::memcmp(packet + 4, params, 6) != 0) {
            return {};
        }
        return reply_from(3, length);
    case kEventLeMeta:
        // 04 3E plen subevent parameters; the awaited event is the subevent code here.
        if (length < 4 || packet[3] != awaited_event) return {};
        return reply_from(4, length);
    default:
        if (code != awaited_event) return {};
        return reply_from(3, length);
    }
}

}  // namespace kelvar
