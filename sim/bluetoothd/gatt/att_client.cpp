/*
 * Answers a remote device's attribute reads and writes from the database. Both look up the handle
 * and check the requirement against the link's security before they touch the value or enter the
 * plug-in. A read runs the callback before copying the value, so the callback can refresh it; a
 * write stores first, so the callback finds the new value. Client configurations written by a peer
 * are kept under its address and the handle, so they do not show for other peers.
 */
#include "gatt/att_client.h"

#include <algorithm>

#include "bt_uuid.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {

namespace {

constexpr uint16_t kClientConfigurationType = 0x2902;

}  // namespace

// The error for an access that the requirement forbids on this link, 0 if it is allowed. A
// requirement outside the known scale is treated as forbidden rather than as none.
uint8_t att_requirement_error(int requirement, int security, uint8_t not_permitted) {
    switch (requirement) {
    case ATT_NONE: return 0;
    case ATT_AUTHENTICATION: return security < BTD_SECURITY_MEDIUM ? ATT_ECODE_AUTHENTICATION : 0;
    case ATT_AUTHORIZATION: return security < BTD_SECURITY_HIGH ? ATT_ECODE_AUTHORIZATION : 0;
    default: return not_permitted;
    }
}

bool is_client_configuration(const attribute& attr) {
    bt_uuid_t type;
    bt_uuid16_create(&type, kClientConfigurationType);
    return bt_uuid_cmp(&attr.uuid, &type) == 0;
}

AttResult att_read(AttributeDatabase& database, const ClientConfigs& configs,
                   const RemoteDevice& peer, btd_device* device, uint16_t handle, uint16_t offset) {
    attribute* attr = database.find(handle);
    if (!attr) return {ATT_ECODE_ATTR_NOT_FOUND, {}};
    if (uint8_t e =
            att_requirement_error(attr->read_reqs, peer.security, ATT_ECODE_READ_NOT_PERM)) {
        return {e, {}};
    }
    // The record stays allocated while the callback runs and until the value is copied, even
    // if the callback deletes it.
    AttributeDatabase::CallbackScope scope(database);
    if (attr->read_cb) {
        uint8_t e = 0;
        {
            IntoPlugin plugin;
            e = attr->read_cb(attr, attr->cb_user_data, device);
        }
        if (e != 0) return {e, {}};
        // The scope keeps a removed record readable, so without this test the value of a deleted
        // attribute would be returned.
        if (!database.contains(attr)) return {ATT_ECODE_ATTR_NOT_FOUND, {}};
    }
    std::vector<uint8_t> value(attr->data, attr->data + std::max(attr->len, 0));
    if (is_client_configuration(*attr)) {
        if (auto own = configs.get(peer.address, handle)) {
            // Low byte first, the order in which att_write takes it: 0x0002 is returned as 02 00.
            value = {static_cast<uint8_t>(*own & 0xFF), static_cast<uint8_t>(*own >> 8)};
        }
    }
    // An offset equal to the length passes and gives an empty value, which ends a read in pieces
    // when the length is a multiple of 22.
    if (offset > value.size()) return {ATT_ECODE_INVALID_OFFSET, {}};
    size_t end = std::min(value.size(), offset + kAttValueChunk);
    return {0, std::vector<uint8_t>(value.begin() + offset, value.begin() + end)};
}

uint8_t att_write(AttributeDatabase& database, ClientConfigs& configs, const RemoteDevice& peer,
                  btd_device* device, uint16_t handle, const uint8_t* value, size_t len) {
    attribute* attr = database.find(handle);
    if (!attr) return ATT_ECODE_ATTR_NOT_FOUND;
    if (uint8_t e =
            att_requirement_error(attr->write_reqs, peer.security, ATT_ECODE_WRITE_NOT_PERM)) {
        return e;
    }
    if (len > kMaxAttributeLength) return kAttInvalidValueLength;
    if (is_client_configuration(*attr)) {
        if (len != 2) return kAttInvalidValueLength;
        configs.set(peer.address, handle, static_cast<uint16_t>(value[0] | value[1] << 8));
    } else {
        database.update(handle, nullptr, value, len);
    }
    if (!attr->write_cb) return 0;
    AttributeDatabase::CallbackScope scope(database);
    IntoPlugin plugin;
    // An error returned here reaches the peer, but the value stored above stays.
    return attr->write_cb(attr, attr->cb_user_data, device);
}

}  // namespace addons::bluetoothd
