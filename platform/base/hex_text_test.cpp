/*
 * Checks hex_text against fixed expected strings, through the vector overload in a table and
 * through the pointer overload with explicit lengths.
 */
#include "hex_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using addons::hex_text;
using addons::HexDigits;

struct HexCase {
    std::vector<uint8_t> bytes;
    HexDigits digits;
    const char* text;
};

TEST(HexText, WritesTwoDigitsAByteSeparatedByBlanks) {
    // 0x0a and 0xa0 pin the digit order: high four bits first, with a leading zero kept.
    const HexCase cases[] = {
        {{}, HexDigits::lower, ""},
        {{0x00}, HexDigits::lower, "00"},
        {{0x0a}, HexDigits::lower, "0a"},
        {{0xa0}, HexDigits::upper, "A0"},
        {{0x01, 0x0e, 0xfc}, HexDigits::lower, "01 0e fc"},
        {{0x01, 0x0e, 0xfc}, HexDigits::upper, "01 0E FC"},
        {{0xff, 0x80, 0x7f, 0x10}, HexDigits::lower, "ff 80 7f 10"},
    };
    for (const HexCase& c : cases) {
        EXPECT_EQ(hex_text(c.bytes, c.digits), c.text);
    }
}

TEST(HexText, ShowsOnlyTheLengthAsked) {
    const uint8_t bytes[] = {0x04, 0x0e, 0x04, 0x01};
    // Two of four bytes: the blank goes before each byte but the first, so none trails.
    EXPECT_EQ(hex_text(bytes, 2), "04 0e");
    EXPECT_EQ(hex_text(bytes, 0), "");
}

}  // namespace
