#include "bt_uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string text_of(const bt_uuid_t& uuid) {
    char text[BT_UUID_STRING_LENGTH];
    EXPECT_EQ(bt_uuid_to_string(&uuid, text, sizeof text), 0);
    return text;
}

TEST(BtUuid, ReadsAndWritesEveryTextForm) {
    struct Case {
        const char* text;
        bt_uuid_type_t type;
        const char* canonical;
    } cases[] = {
        {"0x2800", BT_UUID16, "0x2800"},
        {"2a00", BT_UUID16, "0x2A00"},
        {"0XFFFF", BT_UUID16, "0xFFFF"},
        {"0000a00c", BT_UUID32, "0x0000A00C"},
        {"0000A00C-0000-0000-0123-456789ABCDEF", BT_UUID128,
         "0000A00C-0000-0000-0123-456789ABCDEF"},
        {"0000d5d4-0000-0000-0123-456789abcdef", BT_UUID128,
         "0000D5D4-0000-0000-0123-456789ABCDEF"},
    };
    for (const auto& c : cases) {
        bt_uuid_t uuid;
        ASSERT_EQ(bt_string_to_uuid(&uuid, c.text), 0) << c.text;
        EXPECT_EQ(uuid.type, c.type) << c.text;
        EXPECT_EQ(text_of(uuid), c.canonical);
    }
}

TEST(BtUuid, RefusesMalformedTexts) {
    for (const char* text :
         {"", "0x", "12345", "0x12G4", "0000A00C-0000-0000-0123-456789ABCDE",
          "0000A00C+0000-0000-0123-456789ABCDEF", "0000A00C-0000-0000-0123-456789ABCDEFF"}) {
        bt_uuid_t uuid;
        // A known value is stored first, so a refused text that still wrote to the UUID would show
        // up below.
        bt_uuid16_create(&uuid, 0x1234);
        EXPECT_EQ(bt_string_to_uuid(&uuid, text), -EINVAL) << text;
        EXPECT_EQ(uuid.value.u16, 0x1234) << "left untouched by " << text;
    }
    // The text is tested for null before the UUID is used, which is why a null UUID is acceptable
    // here.
    EXPECT_EQ(bt_string_to_uuid(nullptr, nullptr), -EINVAL);
}

TEST(BtUuid, Keeps128BitValuesLeastSignificantByteFirst) {
    bt_uuid_t uuid;
    ASSERT_EQ(bt_string_to_uuid(&uuid, "0000A00C-0000-0000-0123-456789ABCDEF"), 0);
    // The last pair of the text, EF, comes first; the leading group 0000A00C fills bytes 12 to 15
    // as 0C A0 00 00.
    const uint8_t expected[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                                  0x00, 0x00, 0x00, 0x00, 0x0C, 0xA0, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(uuid.value.u128.data, expected, 16), 0);
}

TEST(BtUuid, ComparesAcrossFormsThroughTheBaseUuid) {
    bt_uuid_t short_form;
    bt_uuid_t long_form;
    bt_uuid_t other;
    bt_uuid16_create(&short_form, 0x1800);
    ASSERT_EQ(bt_string_to_uuid(&long_form, "00001800-0000-1000-8000-00805F9B34FB"), 0);
    bt_uuid16_create(&other, 0x1801);
    EXPECT_EQ(bt_uuid_cmp(&short_form, &long_form), 0);
    EXPECT_NE(bt_uuid_cmp(&short_form, &other), 0);
    bt_uuid_t as128;
    bt_uuid_to_uuid128(&short_form, &as128);
    EXPECT_EQ(text_of(as128), "00001800-0000-1000-8000-00805F9B34FB");
}

TEST(BtUuid, WidensA32BitValueThroughTheBaseUuidToo) {
    bt_uuid_t short_form;
    bt_uuid32_create(&short_form, 0x0000A00C);
    bt_uuid_t as128;
    bt_uuid_to_uuid128(&short_form, &as128);
    EXPECT_EQ(as128.type, BT_UUID128);
    EXPECT_EQ(text_of(as128), "0000A00C-0000-1000-8000-00805F9B34FB");
}

// A UUID that was never created (zero-filled, as GLib's allocations are) names no value.
TEST(BtUuid, AnUnspecifiedUuidIsShownAsSuchAndWidensToZero) {
    bt_uuid_t unset;
    std::memset(&unset, 0, sizeof unset);
    ASSERT_EQ(unset.type, BT_UUID_UNSPEC);
    EXPECT_EQ(text_of(unset), "unspecified");
    bt_uuid_t as128;
    std::memset(&as128, 0xAA, sizeof as128);
    bt_uuid_to_uuid128(&unset, &as128);
    bt_uuid_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&as128, &zero, sizeof zero), 0);
}

TEST(BtUuid, ReportsATooSmallBuffer) {
    bt_uuid_t uuid;
    bt_uuid16_create(&uuid, 0x2800);
    // "0x2800" needs seven bytes with its terminator, so four force a truncated write.
    char text[4];
    EXPECT_EQ(bt_uuid_to_string(&uuid, text, sizeof text), -EINVAL);
}

}  // namespace
