// Bluetooth UUIDs. A 128-bit value is stored least significant byte first; the text form is
// written most significant first, so text and storage are mirror images of each other.
#include "bt_uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// 00000000-0000-1000-8000-00805F9B34FB, least significant byte first. A 16- or 32-bit UUID
// occupies bytes 12 to 15 of it.
constexpr uint8_t kBaseUuid[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                   0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Gives -1 for a character that is not a hex digit, so callers must test for a negative value
// before they shift or combine the result.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hex digits only; false on anything else or on an empty text.
bool parse_hex(std::string_view text, uint32_t* value) {
    // Each digit adds four bits, so eight digits are the most that 32 bits can hold; a ninth would
    // push the first one out.
    if (text.empty() || text.size() > 8) return false;
    uint32_t result = 0;
    for (char c : text) {
        int digit = hex_digit(c);
        if (digit < 0) return false;
        // "2A00" builds up as 0x2, 0x2A, 0x2A0 and 0x2A00.
        result = result << 4 | static_cast<uint32_t>(digit);
    }
    *value = result;
    return true;
}

// The digits go into a local array first and `value` is written only after the whole text has
// passed, so a refused text leaves it alone.
bool parse_uuid128(std::string_view text, uint128_t* value) {
    // Groups of 8-4-4-4-12 digits.
    if (text.size() != 36) return false;
    uint8_t big_endian[16];
    size_t out = 0;
    // The index moves by one over a dash and by two over a pair of digits. Each group has an even
    // number of digits, so the index lands exactly on 8, 13, 18 and 23.
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        int high = hex_digit(text[i]);
        int low = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        if (high < 0 || low < 0) return false;
        big_endian[out++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    if (out != 16) return false;
    // The first pair in the text is the most significant byte and ends up in data[15].
    for (size_t i = 0; i < 16; ++i) value->data[i] = big_endian[15 - i];
    return true;
}

}  // namespace

extern "C" {

int bt_uuid16_create(bt_uuid_t* uuid, uint16_t value) {
    // Clearing the whole structure first leaves zeros in the part of the union that a short value
    // does not fill.
    std::memset(uuid, 0, sizeof *uuid);
    uuid->type = BT_UUID16;
    uuid->value.u16 = value;
    return 0;
}

int bt_uuid32_create(bt_uuid_t* uuid, uint32_t value) {
    std::memset(uuid, 0, sizeof *uuid);
    uuid->type = BT_UUID32;
    uuid->value.u32 = value;
    return 0;
}

int bt_uuid128_create(bt_uuid_t* uuid, uint128_t value) {
    std::memset(uuid, 0, sizeof *uuid);
    uuid->type = BT_UUID128;
    uuid->value.u128 = value;
    return 0;
}

// The 36-character form is tried first, then the short forms. The number of digits picks the type,
// not the size of the value: "0000a00c" becomes a 32-bit UUID although its value would fit in 16
// bits.
int bt_string_to_uuid(bt_uuid_t* uuid, const char* text) {
    if (text == nullptr) return -EINVAL;
    std::string_view view(text);
    uint128_t value128;
    if (parse_uuid128(view, &value128)) return bt_uuid128_create(uuid, value128);
    // A bare "0x" does not count as a prefix; it goes to parse_hex whole and fails on the 'x'.
    bool prefixed = view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X');
    std::string_view digits = prefixed ? view.substr(2) : view;
    uint32_t value = 0;
    if (!parse_hex(digits, &value)) return -EINVAL;
    // Fewer than four digits are accepted too, so "1" gives 0x0001. Five to seven digits match
    // neither width and are refused.
    if (digits.size() <= 4) return bt_uuid16_create(uuid, static_cast<uint16_t>(value));
    if (digits.size() == 8) return bt_uuid32_create(uuid, value);
    return -EINVAL;
}

int bt_uuid_to_string(const bt_uuid_t* uuid, char* text, size_t size) {
    int written = -1;
    switch (uuid->type) {
    case BT_UUID16: written = std::snprintf(text, size, "0x%04X", uuid->value.u16); break;
    case BT_UUID32: written = std::snprintf(text, size, "0x%08X", uuid->value.u32); break;
    case BT_UUID128: {
        const uint8_t* b = uuid->value.u128.data;
        written = std::snprintf(text, size,
                                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-"
                                "%02X%02X%02X%02X%02X%02X",
                                b[15], b[14], b[13], b[12], b[11], b[10], b[9], b[8], b[7], b[6],
                                b[5], b[4], b[3], b[2], b[1], b[0]);
        break;
    }
    default: written = std::snprintf(text, size, "unspecified"); break;
    }
    // snprintf returns the length the full text needs without its terminator, so a result equal to
    // `size` already means truncation: "0x2800" has six characters and needs seven bytes.
    return written >= 0 && static_cast<size_t>(written) < size ? 0 : -EINVAL;
}

// The input is read before the output is written, so both pointers may name the same object.
void bt_uuid_to_uuid128(const bt_uuid_t* uuid, bt_uuid_t* uuid128) {
    uint32_t short_value = 0;
    switch (uuid->type) {
    case BT_UUID128: *uuid128 = *uuid; return;
    case BT_UUID16: short_value = uuid->value.u16; break;
    case BT_UUID32: short_value = uuid->value.u32; break;
    default: std::memset(uuid128, 0, sizeof *uuid128); return;
    }
    uint128_t value;
    std::memcpy(value.data, kBaseUuid, sizeof kBaseUuid);
    // The short value goes in least significant byte first: 0x1800 puts 0x00 in byte 12, 0x18 in
    // byte 13 and zeros in bytes 14 and 15.
    for (int i = 0; i < 4; ++i) value.data[12 + i] = static_cast<uint8_t>(short_value >> (8 * i));
    bt_uuid128_create(uuid128, value);
}

int bt_uuid_cmp(const bt_uuid_t* a, const bt_uuid_t* b) {
    bt_uuid_t a128;
    bt_uuid_t b128;
    bt_uuid_to_uuid128(a, &a128);
    bt_uuid_to_uuid128(b, &b128);
    // After widening, the types differ only when exactly one of the two is unspecified.
    if (a128.type != b128.type) return 1;
    if (a128.type == BT_UUID_UNSPEC) return 0;
    // The comparison starts at the least significant byte, so the sign of the result gives no
    // numeric order; use it for equality only.
    return std::memcmp(a128.value.u128.data, b128.value.u128.data, 16);
}

}  // extern "C"
