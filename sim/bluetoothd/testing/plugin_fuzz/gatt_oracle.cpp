/*
 * Models what a GATT server should hold and answer, so that the daemon can be compared with the
 * model after a step. copy_gatt takes the starting state, expect_read and expect_write carry a
 * remote device's access forward in that copy, and gatt_difference then walks the live database
 * beside it and names the first mismatch in words. For indications, reached_peers lists who gets
 * one and expect_indication folds their answers into a single status. The comparison relies on
 * records coming in rising handle order, a rule that malformed checks on its own.
 */
#include "gatt_oracle.h"

#include <algorithm>
#include <cstring>

#include "bt_uuid.h"
#include "gatt/att_client.h"

namespace addons::plugin_fuzz {

namespace {

using bluetoothd::att_requirement_error;
using bluetoothd::kAttInvalidValueLength;

std::string hex_handle(uint16_t handle) {
    // Room for "0x", four digits and the terminator (7 bytes); a uint16_t never needs more digits.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", handle);
    return text;
}

std::string attribute_differs(const AttrCopy& a, const attribute& b) {
    if (!same_uuid(a.uuid, b.uuid)) return "type";
    if (a.read != b.read_reqs || a.write != b.write_reqs) return "requirements";
    // A null buffer or a length of 0 or less counts as an empty value, just as copy_gatt stores
    // it, so a fresh copy compares equal to its own record. The length test also comes before
    // std::equal, which therefore never reads past b.data.
    const size_t len = b.data && b.len > 0 ? static_cast<size_t>(b.len) : 0;
    if (a.value.size() != len || !std::equal(a.value.begin(), a.value.end(), b.data)) {
        return "value";
    }
    if (a.read_cb != b.read_cb || a.write_cb != b.write_cb) return "callbacks";
    if (a.data != b.cb_user_data) return "callback data";
    return "";
}

}  // namespace

bool same_uuid(const bt_uuid_t& a, const bt_uuid_t& b) {
    // Strict on form: 0x2902 held as a 16-bit UUID and the same UUID held as 128 bits are
    // different here, while is_uuid16 takes them as equal. A plug-in that registers another form
    // than expected thus shows up as a "type" difference.
    if (a.type != b.type) return false;
    switch (a.type) {
    case BT_UUID16: return a.value.u16 == b.value.u16;
    case BT_UUID32: return a.value.u32 == b.value.u32;
    case BT_UUID128: return std::memcmp(a.value.u128.data, b.value.u128.data, 16) == 0;
    // With an unknown type there is no value to compare, so equal types are enough.
    default: return true;
    }
}

bool is_uuid16(const bt_uuid_t& uuid, uint16_t value) {
    bt_uuid_t short_form;
    bt_uuid16_create(&short_form, value);
    // bt_uuid_cmp widens both sides to 128 bits before comparing, which is what lets a longer form
    // match.
    return bt_uuid_cmp(&uuid, &short_form) == 0;
}

GattCopy copy_gatt(bluetoothd::Adapter& adapter) {
    bluetoothd::GattServer& server = adapter.gatt();
    GattCopy copy;
    for (const attribute* record : server.database().records()) {
        AttrCopy attr;
        attr.handle = record->handle;
        attr.uuid = record->uuid;
        attr.read = record->read_reqs;
        attr.write = record->write_reqs;
        if (record->data && record->len > 0) {
            attr.value.assign(record->data, record->data + record->len);
        }
        attr.read_cb = record->read_cb;
        attr.write_cb = record->write_cb;
        attr.data = record->cb_user_data;
        // The map is keyed by handle, and emplace keeps the first record if two share one; a
        // duplicate is then reported by attributes_differ as "added", since the expected side has
        // moved on.
        copy.attrs.emplace(attr.handle, attr);
    }
    copy.state = server.state();
    copy.invalidations = server.invalidations();
    copy.sdp = server.sdp_records();
    copy.deliveries = server.queue().deliveries();
    return copy;
}

std::string attributes_differ(const std::map<uint16_t, AttrCopy>& expected,
                              bluetoothd::Adapter& actual) {
    // Walks both sequences in step, each in rising handle order. With 1, 2, 4 expected and 1, 3, 4
    // found, record 3 is above the wanted 2, so 0x0002 is missing; with 1, 3 expected and 1, 2, 3
    // found, record 2 is below the wanted 3, so 0x0002 was added.
    auto want = expected.begin();
    for (const attribute* record : actual.gatt().database().records()) {
        if (want == expected.end() || record->handle < want->first) {
            return "attribute " + hex_handle(record->handle) + " added";
        }
        if (record->handle > want->first)
            return "attribute " + hex_handle(want->first) + " missing";
        const std::string what = attribute_differs(want->second, *record);
        if (!what.empty())
            return "attribute " + hex_handle(record->handle) + ": " + what + " differs";
        ++want;
    }
    // Expected handles left after the last record were never met, so the first of them is missing.
    if (want != expected.end()) return "attribute " + hex_handle(want->first) + " missing";
    return "";
}

std::string gatt_difference(const GattCopy& expected, bluetoothd::Adapter& actual) {
    // Attributes come first because their message names a handle, which says more than a changed
    // counter or list.
    std::string attributes = attributes_differ(expected.attrs, actual);
    if (!attributes.empty()) return attributes;
    bluetoothd::GattServer& server = actual.gatt();
    if (expected.state != server.state()) {
        return std::string("server ") + bluetoothd::gatt_state_name(server.state()) + ", not " +
               bluetoothd::gatt_state_name(expected.state);
    }
    if (expected.invalidations != server.invalidations()) return "invalidations differ";
    const auto& sdp = server.sdp_records();
    const bool same_sdp =
        std::equal(expected.sdp.begin(), expected.sdp.end(), sdp.begin(), sdp.end(),
                   [](const auto& x, const auto& y) {
                       return x.record == y.record && x.service == y.service && x.name == y.name;
                   });
    if (!same_sdp) return "SDP records differ";
    const auto& deliveries = server.queue().deliveries();
    // Sizes are compared first, so the loop below can index both lists with the same i.
    if (expected.deliveries.size() != deliveries.size()) {
        return std::to_string(deliveries.size()) + " deliveries, not " +
               std::to_string(expected.deliveries.size());
    }
    for (size_t i = 0; i < deliveries.size(); ++i) {
        const auto& x = expected.deliveries[i];
        const auto& y = deliveries[i];
        if (x.address != y.address || x.kind != y.kind || x.handle != y.handle ||
            x.value != y.value) {
            return "delivery " + std::to_string(i) + " differs: " + y.kind + " of " +
                   hex_handle(y.handle) + " to " + y.address + ", not " + x.kind + " of " +
                   hex_handle(x.handle) + " to " + x.address;
        }
    }
    return "";
}

std::string malformed(bluetoothd::Adapter& adapter) {
    bluetoothd::GattServer& server = adapter.gatt();
    // Starting at 0 makes the one test refuse a first handle of 0 as well as repeated and falling
    // handles.
    uint16_t previous = 0;
    for (const attribute* record : server.database().records()) {
        const std::string where = adapter.name() + " attribute " + hex_handle(record->handle);
        if (record->handle <= previous) return where + " out of order";
        previous = record->handle;
        if (record->uuid.type != BT_UUID16 && record->uuid.type != BT_UUID32 &&
            record->uuid.type != BT_UUID128) {
            return where + " has no type";
        }
        if (record->read_reqs < 0 || record->read_reqs > 3 || record->write_reqs < 0 ||
            record->write_reqs > 3) {
            return where + " has a requirement beyond 0..3";
        }
        // An empty value is fine (length 0), but it must still have a buffer: null is refused
        // whatever the length.
        if (record->len < 0 || record->data == nullptr) return where + " has no value buffer";
    }
    if (server.state() == bluetoothd::GattState::kStopped && server.database().size() != 0) {
        return adapter.name() + " is stopped with attributes";
    }
    return "";
}

ReadResult expect_read(GattCopy& state, const bluetoothd::RemoteDevice& peer, uint16_t handle,
                       uint16_t offset, const std::optional<uint16_t>& own,
                       const CallbackOutcome& callback) {
    auto found = state.attrs.find(handle);
    if (found == state.attrs.end()) return {ATT_ECODE_ATTR_NOT_FOUND, {}};
    AttrCopy& attr = found->second;
    // The requirement is tested before the callback, so a refused peer causes no plug-in call and
    // no change to the copy.
    if (uint8_t e = att_requirement_error(attr.read, peer.security, ATT_ECODE_READ_NOT_PERM)) {
        return {e, {}};
    }
    if (attr.read_cb) {
        // The callback gets the attribute by reference and may replace its value, which is why the
        // value is copied only afterwards. On an error the changes it made stay in `state`.
        // `callback` must not be empty when the attribute has a read_cb.
        if (uint8_t e = callback(attr)) return {e, {}};
    }
    std::vector<uint8_t> value = attr.value;
    if (is_client_configuration(attr) && own) {
        // Low byte first, as ATT sends it: 0x0102 becomes 02 01.
        value = {static_cast<uint8_t>(*own & 0xFF), static_cast<uint8_t>(*own >> 8)};
    }
    // An offset equal to the size is allowed and gives an empty success. A 50-byte value read at
    // 44 gives its last 6 bytes, at 50 none, and at 51 the error; the callback has run in all
    // three cases.
    if (offset > value.size()) return {ATT_ECODE_INVALID_OFFSET, {}};
    const size_t end = std::min(value.size(), offset + bluetoothd::kAttValueChunk);
    return {0, std::vector<uint8_t>(value.begin() + offset, value.begin() + end)};
}

uint8_t expect_write(GattCopy& state, const bluetoothd::RemoteDevice& peer, uint16_t handle,
                     const std::vector<uint8_t>& value, const CallbackOutcome& callback,
                     bool* stored) {
    *stored = false;
    auto found = state.attrs.find(handle);
    if (found == state.attrs.end()) return ATT_ECODE_ATTR_NOT_FOUND;
    AttrCopy& attr = found->second;
    if (uint8_t e = att_requirement_error(attr.write, peer.security, ATT_ECODE_WRITE_NOT_PERM)) {
        return e;
    }
    if (value.size() > bluetoothd::kMaxAttributeLength) return kAttInvalidValueLength;
    if (is_client_configuration(attr)) {
        // The peer's own configuration is not kept in the copy, so attr.value stays as it was; a
        // caller that models it must record the two bytes when `*stored` is true.
        if (value.size() != 2) return kAttInvalidValueLength;
    } else {
        attr.value = value;
    }
    *stored = true;
    // The value is in place before the callback runs, and an error from the callback does not take
    // it back: the result can be non-zero with `*stored` true.
    return attr.write_cb ? callback(attr) : 0;
}

IndicationOutcome expect_indication(bluetoothd::Adapter& adapter,
                                    const std::vector<std::string>& reached) {
    IndicationOutcome outcome;
    if (reached.empty()) return outcome;
    outcome.status = 0;
    for (size_t i = 0; i < reached.size(); ++i) {
        const bluetoothd::RemoteDevice* peer = adapter.find_device(reached[i]);
        const bool there = peer && peer->connected;
        // Only the first peer can become the device. If it has gone, device stays null even when a
        // later peer is still connected.
        if (i == 0 && there) outcome.device = peer;
        // The first non-zero answer sticks: answers 0, 5, 0xFF give 5. A peer that has gone counts
        // as 0xFF, so the loop must see the peers in sending order.
        if (outcome.status == 0) outcome.status = there ? peer->indication_status : 0xFF;
    }
    return outcome;
}

std::vector<std::string> reached_peers(bluetoothd::Adapter& adapter, const std::string& address,
                                       uint16_t ccc, uint16_t bit) {
    const bool any = address == bluetoothd::kAnyPeer;
    std::vector<std::string> reached;
    for (const auto& [peer_address, peer] : adapter.devices()) {
        if (!peer.connected || (!any && peer_address != address)) continue;
        // A bit test, not equality: a configuration of 0x0003 is reached by notifications and by
        // indications.
        if ((adapter.gatt().configuration(peer_address, ccc) & bit) == 0) continue;
        reached.push_back(peer_address);
    }
    return reached;
}

}  // namespace addons::plugin_fuzz
