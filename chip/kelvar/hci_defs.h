#pragma once
// The parts of the Linux raw HCI socket interface and of the HCI packet formats that the library
// speaks. Written out here because the library links nothing beyond the standard library.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kelvar {

constexpr int kAfBluetooth = 31;
constexpr int kBtprotoHci = 1;
constexpr int kSolHci = 0;
constexpr int kHciFilterOption = 2;
constexpr uint16_t kHciChannelRaw = 0;

constexpr uint8_t kCommandPacket = 0x01;
constexpr uint8_t kEventPacket = 0x04;

constexpr uint8_t kEventRemoteNameRequestComplete = 0x07;
constexpr uint8_t kEventCommandComplete = 0x0E;
constexpr uint8_t kEventCommandStatus = 0x0F;
constexpr uint8_t kEventLeMeta = 0x3E;

// The largest event packet a raw socket hands out: indicator, 2-byte header, 255 parameters,
// rounded as the kernel does.
constexpr size_t kMaxEventSize = 260;

// The socket option record of HCI_FILTER, 16 bytes.
struct HciFilter {
    uint32_t type_mask;
    uint32_t event_mask[2];
    uint16_t opcode;
    uint16_t padding;
};
static_assert(sizeof(HciFilter) == 16, "the kernel's filter record is 16 bytes");

// sockaddr_hci: family, controller index, channel; 6 bytes.
struct SockaddrHci {
    sa_family_t family;
    uint16_t dev;
    uint16_t channel;
};
static_assert(sizeof(SockaddrHci) == 6, "the kernel's HCI address is 6 bytes");

constexpr uint16_t make_opcode(uint16_t ogf, uint16_t ocf) {
    return static_cast<uint16_t>((ogf << 10) | (ocf & 0x3FF));
}

}  // namespace kelvar
