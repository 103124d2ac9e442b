/*
 * Checks parse_number by feeding it texts and comparing the optional it returns, where nullopt
 * means refused. A table drives the signed 32-bit cases; separate tests cover unsigned types,
 * caller-given ranges and the std::string overload. The cases sit on either side of each limit,
 * because the parser converts into 64 bits first and narrows only after its range check.
 */
#include "parse_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using addons::cli::parse_number;

struct Case {
    const char* text;
    int base;
    std::optional<long long> expected;  // nullopt: refused
};

// Into int32_t, the type of most of the programs' values; the 32-bit boundaries are where a
// parser that trusts long would go wrong on the phone.
TEST(ParseNumber, ReadsWholeTextsWithinTheRangeOfTheType) {
    // 2147483648 fits 64 bits and is stopped by the range check, while the twenty nines already
    // fail in strtoll. "0x10" in base 10 and "0x" in base 0 both convert just the "0" and are
    // refused for the "x" left over.
    const Case cases[] = {
        {"0", 10, 0},
        {"42", 10, 42},
        {"-7", 10, -7},
        {"2147483647", 10, 2147483647LL},
        {"-2147483648", 10, -2147483648LL},
        {"2147483648", 10, std::nullopt},
        {"-2147483649", 10, std::nullopt},
        {"4294967296", 10, std::nullopt},
        {"99999999999999999999", 10, std::nullopt},  // beyond 64 bits: ERANGE
        {"", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {"12abc", 10, std::nullopt},
        {"abc", 10, std::nullopt},
        {"0x10", 10, std::nullopt},
        {"0x10", 0, 16},
        {"0x", 0, std::nullopt},
        {"010", 0, 8},
        {"-0x10", 0, -16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_number<int32_t>(c.text, INT32_MIN, INT32_MAX, c.base), c.expected)
            << "text \"" << c.text << "\" base " << c.base;
    }
}

TEST(ParseNumber, UnsignedTypesTakeNoSignAndNoWrap) {
    EXPECT_EQ(parse_number<uint32_t>("4294967295"), 4294967295u);
    EXPECT_EQ(parse_number<uint32_t>("4294967296"), std::nullopt);
    EXPECT_EQ(parse_number<uint32_t>("-1"), std::nullopt);
    // Refused although its value would be 0: the minus is tested before any conversion.
    EXPECT_EQ(parse_number<uint32_t>("-0"), std::nullopt);
    EXPECT_EQ(parse_number<uint64_t>("18446744073709551615"), UINT64_MAX);
    // One past the maximum: strtoull returns UINT64_MAX here, which would pass the range check, so
    // only errno tells it from the line above.
    EXPECT_EQ(parse_number<uint64_t>("18446744073709551616"), std::nullopt);
    // The base is the last parameter, so asking for base 0 means spelling out the range too.
    EXPECT_EQ(parse_number<uint16_t>("0xFFFF", 0, 0xFFFF, 0), 0xFFFFu);
    EXPECT_EQ(parse_number<uint16_t>("0x10000", 0, 0xFFFF, 0), std::nullopt);
}

TEST(ParseNumber, KeepsToTheGivenRange) {
    // Both ends of the range are inclusive: 1 and 100 pass, 0 and 101 do not.
    EXPECT_EQ(parse_number<int>("0", 1, 100), std::nullopt);
    EXPECT_EQ(parse_number<int>("1", 1, 100), 1);
    EXPECT_EQ(parse_number<int>("100", 1, 100), 100);
    EXPECT_EQ(parse_number<int>("101", 1, 100), std::nullopt);
    EXPECT_EQ(parse_number<int8_t>("-128"), -128);
    EXPECT_EQ(parse_number<int8_t>("128"), std::nullopt);
}

TEST(ParseNumber, RefusesATextWithANulInside) {
    // The literal is split because "\03" would be read as one octal escape. The length 4 is passed
    // explicitly, since the constructor from a bare pointer would stop at the NUL.
    EXPECT_EQ(parse_number<int>(std::string("12\0"
                                            "3",
                                            4)),
              std::nullopt);
    EXPECT_EQ(parse_number<int>(std::string("123")), 123);
}

}  // namespace
