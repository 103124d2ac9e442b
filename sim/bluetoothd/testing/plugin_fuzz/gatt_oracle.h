#pragma once
// The daemon's GATT side as the fuzz targets of its plug-ins see it from outside: a copy of an
// adapter's GATT state (attributes, server state, invalidations, SDP records, deliveries) to
// compare the state after a step with what the step should have made of the state before it,
// the rules every record must keep, and what a remote device's read or write gives and changes
// around the attribute's callback, in the copy. The ATT rules themselves (errors, requirements,
// sizes) are the host's (gatt/att_client.h).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter.h"
#include "btd_plugin.h"
#include "gatt/gatt_server.h"
#include "remote_device.h"

namespace addons::plugin_fuzz {

struct AttrCopy {
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    int read = 0;
    int write = 0;
    std::vector<uint8_t> value;
    btd_attribute_cb read_cb = nullptr;
    btd_attribute_cb write_cb = nullptr;
    void* data = nullptr;
};

struct GattCopy {
    std::map<uint16_t, AttrCopy> attrs;
    bluetoothd::GattState state = bluetoothd::GattState::kNormal;
    unsigned invalidations = 0;
    std::vector<bluetoothd::SdpRecord> sdp;
    std::vector<bluetoothd::Delivery> deliveries;
};

GattCopy copy_gatt(bluetoothd::Adapter& adapter);

// "" when the adapter's GATT state is `expected`; otherwise the first difference, in words.
// Compared in place: copies cost more than anything else a target does.
std::string gatt_difference(const GattCopy& expected, bluetoothd::Adapter& actual);
// The same for the attributes alone.
std::string attributes_differ(const std::map<uint16_t, AttrCopy>& expected,
                              bluetoothd::Adapter& actual);

// "" when every record of the database is well formed (handles rising from 1, a known UUID
// type, requirements within 0..3, a value buffer) and a stopped server holds none; otherwise
// the first fault.
std::string malformed(bluetoothd::Adapter& adapter);

// The same UUID in the same form.
bool same_uuid(const bt_uuid_t& a, const bt_uuid_t& b);
// A 16-bit UUID, or one that names the same UUID in a longer form.
bool is_uuid16(const bt_uuid_t& uuid, uint16_t value);
inline bool is_client_configuration(const AttrCopy& attr) {
    return is_uuid16(attr.uuid, 0x2902);
}

// What a read callback or write callback did: its result, after it may have changed the
// attribute's stored value in the copy.
using CallbackOutcome = std::function<uint8_t(AttrCopy& attr)>;

struct ReadResult {
    uint8_t error = 0;
    std::vector<uint8_t> value;
};

// What `peer` reading `handle` at `offset` gives, and does to `state`: no attribute 0x0A, the
// read requirement, the read callback (`callback`, when the attribute has one), an offset past
// the end 0x07, then up to 22 bytes of the value stored after the callback (for a client
// configuration descriptor the peer's own value, `own`, if it wrote one).
ReadResult expect_read(GattCopy& state, const bluetoothd::RemoteDevice& peer, uint16_t handle,
                       uint16_t offset, const std::optional<uint16_t>& own,
                       const CallbackOutcome& callback);

// What `peer` writing `value` to `handle` gives, and does to `state`: no attribute 0x0A, the
// write requirement, more than 512 bytes (or other than 2 for a client configuration
// descriptor) 0x0D; the value stored (a client configuration descriptor keeps it per peer:
// `*stored_config` is set instead), then the write callback (`callback`, when the attribute has
// one). `*stored` tells whether the value was taken.
uint8_t expect_write(GattCopy& state, const bluetoothd::RemoteDevice& peer, uint16_t handle,
                     const std::vector<uint8_t>& value, const CallbackOutcome& callback,
                     bool* stored);

// How an indication that reached `reached` (canonical addresses, in the order the daemon sent
// it) completes: 0 when every peer confirmed, else the first non-zero answer (0xFF for a peer
// no longer connected, and for no peer at all); the device, when the first peer is still
// connected.
struct IndicationOutcome {
    uint8_t status = 0xFF;
    const bluetoothd::RemoteDevice* device = nullptr;
};
IndicationOutcome expect_indication(bluetoothd::Adapter& adapter,
                                    const std::vector<std::string>& reached);

// The peers of `adapter` that a notification (`bit` 0x0001) or an indication (0x0002) to
// `address` (canonical, or FF:FF:FF:FF:FF:FF for all) with the configuration at `ccc` reaches,
// in the daemon's order.
std::vector<std::string> reached_peers(bluetoothd::Adapter& adapter, const std::string& address,
                                       uint16_t ccc, uint16_t bit);

}  // namespace addons::plugin_fuzz
