// Feeds arbitrary packets to the event classifier: the first two bytes choose the awaited event
// and the opcode's low byte, the rest is the packet as read from the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "hci_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int awaited = data[0];
    const uint16_t opcode = static_cast<uint16_t>(0xFC00 | data[1]);
    const size_t length = size - 2;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[length ? length : 1]);
    for (size_t i = 0; i < length; ++i) packet[i] = data[i + 2];
    static const uint8_t address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const kelvar::EventVerdict verdict =
        kelvar::classify_event(packet.get(), length, opcode, awaited, address, sizeof(address));
    if (verdict.kind == kelvar::EventVerdict::kReply && verdict.offset + verdict.count > length) {
        std::abort();
    }
    return 0;
}
