/*
 * Fills an attribute table with two fixed services, generic access at 0x0001 to 0x0007 and generic
 * attribute at 0x0010 to 0x0013. add_characteristic() writes a declaration that points to the next
 * handle, and the call after it must put the value there. Numbers are stored low byte first.
 * Nothing is cleared here, so the caller hands over an empty table.
 */
#include "gatt/normal_database.h"

#include <vector>

#include "bt_uuid.h"

namespace addons::bluetoothd {

namespace {

constexpr uint16_t kPrimaryService = 0x2800;
constexpr uint16_t kCharacteristic = 0x2803;
constexpr uint16_t kClientConfiguration = 0x2902;

// Characteristic properties.
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kIndicate = 0x20;

void add_attribute(AttributeDatabase& database, uint16_t handle, uint16_t type, int read_reqs,
                   int write_reqs, const std::vector<uint8_t>& value) {
    bt_uuid_t uuid;
    bt_uuid16_create(&uuid, type);
    database.add(handle, uuid, read_reqs, write_reqs, value.data(), value.size());
}

uint8_t low_byte(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t high_byte(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

// A characteristic declaration at `handle` whose value follows at handle + 1.
void add_characteristic(AttributeDatabase& database, uint16_t handle, uint8_t properties,
                        uint16_t type) {
    // For handle 0x0002, kRead and type 0x2A00 the value becomes 02 03 00 00 2A.
    uint16_t value_handle = handle + 1;
    add_attribute(database, handle, kCharacteristic, ATT_NONE, ATT_NOT_PERMITTED,
                  {properties, low_byte(value_handle), high_byte(value_handle), low_byte(type),
                   high_byte(type)});
}

}  // namespace

void add_normal_database(AttributeDatabase& database, const std::string& device_name) {
    // Generic access.
    add_attribute(database, 0x0001, kPrimaryService, ATT_NONE, ATT_NOT_PERMITTED, {0x00, 0x18});
    add_characteristic(database, 0x0002, kRead, 0x2A00);
    // Stored without a terminating NUL; an empty name gives a value of length 0.
    add_attribute(database, kDeviceNameHandle, 0x2A00, ATT_NONE, ATT_NOT_PERMITTED,
                  std::vector<uint8_t>(device_name.begin(), device_name.end()));
    add_characteristic(database, 0x0004, kRead, 0x2A01);
    add_attribute(database, 0x0005, 0x2A01, ATT_NONE, ATT_NOT_PERMITTED, {0x00, 0x00});
    add_characteristic(database, 0x0006, kRead, 0x2A04);
    // Peripheral preferred connection parameters: no preference for the interval (0xFFFF twice),
    // latency 0, no preference for the supervision time-out.
    add_attribute(database, 0x0007, 0x2A04, ATT_NONE, ATT_NOT_PERMITTED,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF});

    // Generic attribute: service changed covers every handle; it is only ever indicated.
    add_attribute(database, 0x0010, kPrimaryService, ATT_NONE, ATT_NOT_PERMITTED, {0x01, 0x18});
    add_characteristic(database, 0x0011, kIndicate, 0x2A05);
    // The four bytes are a first and a last handle, 0x0001 and 0xFFFF. Peers may neither read nor
    // write them.
    add_attribute(database, kServiceChangedHandle, 0x2A05, ATT_NOT_PERMITTED, ATT_NOT_PERMITTED,
                  {0x01, 0x00, 0xFF, 0xFF});
    // The one attribute here that peers may write. Its stored zeros leave indications off until a
    // peer writes its own value, and both bytes are needed, as GattServer::configuration() ignores
    // a shorter descriptor.
    add_attribute(database, kServiceChangedCccHandle, kClientConfiguration, ATT_NONE, ATT_NONE,
                  {0x00, 0x00});
}

}  // namespace addons::bluetoothd
