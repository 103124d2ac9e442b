#pragma once
// The ATT server side of a remote device's reads and writes, with the rules the daemon applies
// before and after the attribute's callbacks. The default ATT MTU of 23 is assumed: a reply
// carries at most 22 value bytes, so longer values are read in pieces at growing offsets (a read
// at offset 0 is a Read Request, any other a Read Blob Request). Single-threaded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "btd_plugin.h"
#include "gatt/attribute_database.h"
#include "gatt/client_configs.h"
#include "remote_device.h"

namespace addons::bluetoothd {

inline constexpr size_t kAttValueChunk = 22;  // ATT MTU 23 less the opcode
inline constexpr size_t kMaxAttributeLength = 512;
inline constexpr uint8_t kAttInvalidValueLength = 0x0D;

struct AttResult {
    uint8_t error = 0;  // 0, or the ATT error the peer gets
    std::vector<uint8_t> value;
};

// Reads `handle` for `peer`, whose daemon handle `device` the read callback gets:
// no attribute 0x0A; read requirement forbidden 0x02, authentication below security 2 0x05,
// authorization below security 3 0x08; then the read callback (non-zero: that error); then an
// offset past the end 0x07; else up to 22 bytes from `offset` of the value stored after the
// callback (for a client configuration descriptor, the peer's own value if it wrote one).
AttResult att_read(AttributeDatabase& database, const ClientConfigs& configs,
                   const RemoteDevice& peer, btd_device* device, uint16_t handle, uint16_t offset);

// Writes `value` to `handle` for `peer`: the same look-up and requirement checks (forbidden:
// 0x03); more than 512 bytes 0x0D; a client configuration descriptor takes exactly 2 bytes
// (else 0x0D) and keeps them per peer, any other attribute stores the value; then the write
// callback, whose non-zero result is the error.
uint8_t att_write(AttributeDatabase& database, ClientConfigs& configs, const RemoteDevice& peer,
                  btd_device* device, uint16_t handle, const uint8_t* value, size_t len);

// The ATT error for an access that `requirement` forbids on a link of `security`, 0 when it is
// allowed: authentication below security 2 0x05, authorization below security 3 0x08. A
// requirement outside the known scale forbids, with `not_permitted`, rather than counting as none.
uint8_t att_requirement_error(int requirement, int security, uint8_t not_permitted);

// Whether the attribute is a client characteristic configuration descriptor (0x2902).
bool is_client_configuration(const attribute& attr);

}  // namespace addons::bluetoothd
