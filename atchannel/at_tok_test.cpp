/*
 * Feeds literal reply lines and byte ranges to the tokenizer and the hexadecimal helpers, and
 * checks the returned status together with what was stored. Splitting writes terminators into the
 * line, so each tokenizer test with input holds its text in a writable Line. Successive calls on
 * one Line continue from the cursor the previous call left, so their order matters. The number
 * conversions and the prefix comparison run over tables of cases, while the other tests spell out
 * their input and share nothing with each other.
 */
#include "at_tok.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A writable copy of a line and a cursor into it, as the tokenizer expects.
class Line {
public:
    // The terminator must be appended before the cursor is taken, because push_back may move the
    // vector's storage and leave an earlier pointer dangling.
    explicit Line(std::string text) : bytes_(text.begin(), text.end()) {
        bytes_.push_back('\0');
        cursor = bytes_.data();
    }
    char** at() { return &cursor; }
    const char* begin() const { return bytes_.data(); }

    char* cursor;

private:
    // Tokens handed out point into this storage, so they are valid only while the Line lives. A
    // copied Line would keep a cursor into the original's bytes.
    std::vector<char> bytes_;
};

TEST(AtTokStart, MovesPastTheFirstColon) {
    Line line("+CSQ: 12,99");
    ASSERT_EQ(at_tok_start(line.at()), 0);
    EXPECT_STREQ(line.cursor, " 12,99");
}

TEST(AtTokStart, WithoutAColonLeavesNoInputAndEveryLaterCallFails) {
    Line line("OK");
    EXPECT_EQ(at_tok_start(line.at()), -1);
    EXPECT_EQ(line.cursor, nullptr);
    EXPECT_EQ(at_tok_hasmore(line.at()), 0);
    // The outputs start with values no failed call would write, so the checks below prove that a
    // null cursor is refused before anything is stored.
    int number = 42;
    char flag = 7;
    char* text = nullptr;
    char copy[8] = "x";
    EXPECT_EQ(at_tok_start(line.at()), -1);
    EXPECT_EQ(at_tok_skipcolon(line.at()), -1);
    EXPECT_EQ(at_tok_nextint(line.at(), &number), -1);
    EXPECT_EQ(at_tok_nexthexint(line.at(), &number), -1);
    EXPECT_EQ(at_tok_nextbool(line.at(), &flag), -1);
    EXPECT_EQ(at_tok_nextstr(line.at(), &text), -1);
    EXPECT_EQ(at_tok_nextstr_new(line.at(), copy), -1);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(text, nullptr);
    EXPECT_STREQ(copy, "x");
}

// The colon after X is passed over because the search is for a double quote. The second call finds
// no quote in "b:c" and so sets the cursor to null.
TEST(AtTokSkipcolon, MovesPastTheNextDoubleQuoteNotAColon) {
    Line line("+X: a\"b:c");
    ASSERT_EQ(at_tok_skipcolon(line.at()), 0);
    EXPECT_STREQ(line.cursor, "b:c");
    EXPECT_EQ(at_tok_skipcolon(line.at()), -1);
    EXPECT_EQ(line.cursor, nullptr);
}

TEST(AtTokNextstr, KeepsCommasInsideAQuotedTokenAndSplitsInPlace) {
    Line line("\"a,b\",3");
    char* text = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &text), 0);
    EXPECT_STREQ(text, "a,b");
    EXPECT_EQ(text, line.begin() + 1);  // a pointer into the line, not a copy
    // The first call also consumed the comma after the closing quote, leaving "3". With no comma
    // behind it, reading that token sets the cursor to null.
    int number = 0;
    ASSERT_EQ(at_tok_nextint(line.at(), &number), 0);
    EXPECT_EQ(number, 3);
    EXPECT_EQ(line.cursor, nullptr);
}

// Without a closing quote the comma is ordinary text, so the token is the whole rest of the line.
TEST(AtTokNextstr, AnUnclosedQuoteRunsToTheEndAndLeavesNoInput) {
    Line line("\"abc,def");
    char* text = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &text), 0);
    EXPECT_STREQ(text, "abc,def");
    EXPECT_EQ(line.cursor, nullptr);
    EXPECT_EQ(at_tok_hasmore(line.at()), 0);
}

// Unlike an unquoted last token, this one leaves a non-null cursor on the terminator. Another
// at_tok_nextstr would succeed with an empty token, so at_tok_hasmore is what tells the end.
TEST(AtTokNextstr, AQuotedLastTokenLeavesTheCursorAtTheLineEnd) {
    Line line("\"abc\"");
    char* text = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &text), 0);
    EXPECT_STREQ(text, "abc");
    ASSERT_NE(line.cursor, nullptr);
    EXPECT_EQ(*line.cursor, '\0');
    EXPECT_EQ(at_tok_hasmore(line.at()), 0);
}

TEST(AtTokNextstr, AnUnquotedLastTokenLeavesNoInput) {
    Line line("abc");
    char* text = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &text), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(line.cursor, nullptr);
    EXPECT_EQ(at_tok_hasmore(line.at()), 0);
}

// After the first closing quote the cursor skips "xyz" and the comma, so the second call starts at
// the quote before cd.
TEST(AtTokNextstr, SkipsTextBetweenAClosingQuoteAndTheComma) {
    Line line("\"ab\"xyz,\"cd\"");
    char* first = nullptr;
    char* second = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &first), 0);
    ASSERT_EQ(at_tok_nextstr(line.at(), &second), 0);
    EXPECT_STREQ(first, "ab");
    EXPECT_STREQ(second, "cd");
}

TEST(AtTokNextstr, SkipsWhiteSpaceBeforeATokenButKeepsItAfter) {
    Line line(" \t\r\n\v\fab ,cd");
    char* text = nullptr;
    ASSERT_EQ(at_tok_nextstr(line.at(), &text), 0);
    EXPECT_STREQ(text, "ab ");
}

TEST(AtTokNextstrNew, CopiesTheTokenIntoTheCallersBuffer) {
    Line line("\"hello\",world");
    // The copy carries no size limit, so the buffer must have room for the longest possible token
    // and its terminator.
    char first[16] = {};
    char second[16] = {};
    ASSERT_EQ(at_tok_nextstr_new(line.at(), first), 0);
    ASSERT_EQ(at_tok_nextstr_new(line.at(), second), 0);
    EXPECT_STREQ(first, "hello");
    EXPECT_STREQ(second, "world");
}

// The first call leaves ",3", whose token is empty. That call returns -1 and stores 0, yet steps
// over the comma, so the third call reads 3.
TEST(AtTokNextint, AnEmptyTokenFailsButTheCursorMovesPastIt) {
    Line line("1,,3");
    int number = 0;
    ASSERT_EQ(at_tok_nextint(line.at(), &number), 0);
    EXPECT_EQ(number, 1);
    EXPECT_EQ(at_tok_nextint(line.at(), &number), -1);
    ASSERT_EQ(at_tok_nextint(line.at(), &number), 0);
    EXPECT_EQ(number, 3);
}

TEST(AtTokHasmore, IsOneWhileTextIsLeft) {
    Line line("1,2");
    int number = 0;
    EXPECT_EQ(at_tok_hasmore(line.at()), 1);
    ASSERT_EQ(at_tok_nextint(line.at(), &number), 0);
    EXPECT_EQ(at_tok_hasmore(line.at()), 1);
    ASSERT_EQ(at_tok_nextint(line.at(), &number), 0);
    EXPECT_EQ(at_tok_hasmore(line.at()), 0);
}

struct NumberCase {
    const char* text;
    int result;
    int value;  // what is stored, also when the result is -1
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase; failures then show the input text.
void PrintTo(const NumberCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class AtTokNextint : public testing::TestWithParam<NumberCase> {};

TEST_P(AtTokNextint, ConvertsLikeStrtolWithA32BitLong) {
    Line line(GetParam().text);
    // No case expects 12345, so a call that stored nothing would be noticed even where the
    // expected value is 0.
    int number = 12345;
    EXPECT_EQ(at_tok_nextint(line.at(), &number), GetParam().result);
    EXPECT_EQ(number, GetParam().value);
}

// 2147483648 is one above the limit and is clamped to it; the 23-digit number saturates at 64 bits
// first and is then clamped. "0x1f" stops at the x after reading one digit, hence success with 0.
INSTANTIATE_TEST_SUITE_P(Table, AtTokNextint,
                         testing::Values(NumberCase{"10", 0, 10}, NumberCase{"-7", 0, -7},
                                         NumberCase{"+7", 0, 7}, NumberCase{" 42", 0, 42},
                                         NumberCase{"12abc", 0, 12}, NumberCase{"abc", -1, 0},
                                         NumberCase{"", -1, 0}, NumberCase{"-", -1, 0},
                                         NumberCase{"2147483647", 0, INT32_MAX},
                                         NumberCase{"2147483648", 0, INT32_MAX},
                                         NumberCase{"99999999999999999999999", 0, INT32_MAX},
                                         NumberCase{"-2147483649", 0, INT32_MIN},
                                         NumberCase{"0x1f", 0, 0}, NumberCase{"\"5\"", 0, 5}));

class AtTokNexthexint : public testing::TestWithParam<NumberCase> {};

TEST_P(AtTokNexthexint, ConvertsLikeStrtoulWithA32BitLong) {
    Line line(GetParam().text);
    int number = 12345;
    EXPECT_EQ(at_tok_nexthexint(line.at(), &number), GetParam().result);
    EXPECT_EQ(number, GetParam().value);
}

// "ffffffff" fits 32 bits and reads as -1 when its bits are stored in an int; "100000000" is 2^32
// and saturates to the same bits. "-ffffffff" is negated modulo 2^32, giving 1. "- 1" and "--1"
// fail because a hex digit must directly follow the single sign.
INSTANTIATE_TEST_SUITE_P(
    Table, AtTokNexthexint,
    testing::Values(NumberCase{"ff", 0, 255}, NumberCase{"FF", 0, 255}, NumberCase{"0x1A", 0, 26},
                    NumberCase{"0x", 0, 0}, NumberCase{" 10", 0, 16},
                    NumberCase{"7fffffff", 0, INT32_MAX}, NumberCase{"ffffffff", 0, -1},
                    NumberCase{"100000000", 0, -1}, NumberCase{"-1", 0, -1},
                    NumberCase{"-ffffffff", 0, 1}, NumberCase{"+a", 0, 10}, NumberCase{"1g", 0, 1},
                    NumberCase{"g", -1, 0}, NumberCase{"- 1", -1, 0}, NumberCase{"--1", -1, 0},
                    NumberCase{"", -1, 0}));

TEST(AtTokNextbool, AcceptsOnlyZeroAndOne) {
    Line line("0,1,2,x");
    char flag = 9;
    ASSERT_EQ(at_tok_nextbool(line.at(), &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(at_tok_nextbool(line.at(), &flag), 0);
    EXPECT_EQ(flag, 1);
    // Reset so that an untouched flag is visible: 2 converts but is rejected before the store, and
    // x has no digit.
    flag = 9;
    EXPECT_EQ(at_tok_nextbool(line.at(), &flag), -1);
    EXPECT_EQ(flag, 9);
    EXPECT_EQ(at_tok_nextbool(line.at(), &flag), -1);
    EXPECT_EQ(flag, 9);
    EXPECT_EQ(line.cursor, nullptr);  // the cursor moved past the rejected tokens all the same
}

TEST(AtTokNextbool, MayBeGivenNoOutput) {
    Line line("1");
    EXPECT_EQ(at_tok_nextbool(line.at(), nullptr), 0);
}

// The null here is the pointer to the cursor, a separate check from a null cursor. at_tok_hasmore
// answers 0, not -1, since it reports no more text rather than an error.
TEST(AtTokCursor, ANullCursorPointerFailsInsteadOfCrashing) {
    int number = 0;
    EXPECT_EQ(at_tok_start(nullptr), -1);
    EXPECT_EQ(at_tok_nextint(nullptr, &number), -1);
    EXPECT_EQ(at_tok_hasmore(nullptr), 0);
}

struct StartsWithCase {
    const char* line;
    const char* prefix;
    int result;
};

void PrintTo(const StartsWithCase& c, std::ostream* out) {
    *out << '"' << c.line << "\" / \"" << c.prefix << '"';
}

class StrStartsWith : public testing::TestWithParam<StartsWithCase> {};

// The comparison stops at the end of either string and matches only if the prefix is used up: "OK"
// against "OKAY" stops with "AY" left and gives 0, while an empty prefix matches any line.
TEST_P(StrStartsWith, ComparesOnlyThePrefixesLength) {
    EXPECT_EQ(strStartsWith(GetParam().line, GetParam().prefix), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrStartsWith,
    testing::Values(StartsWithCase{"OK", "OK", 1}, StartsWithCase{"CONNECT 9600", "CONNECT", 1},
                    StartsWithCase{"anything", "", 1}, StartsWithCase{"", "", 1},
                    StartsWithCase{"OK", "OKAY", 0}, StartsWithCase{"", "O", 0},
                    StartsWithCase{"ERROR", "OK", 0}, StartsWithCase{"ok", "OK", 0}));

TEST(Char2nib, GivesTheValueOfAHexDigitAndZeroForAnythingElse) {
    const std::string digits = "0123456789ABCDEFabcdef";
    const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(char2nib(digits[i]), values[i]) << digits[i];
    }
    // These include the direct neighbours of the digit ranges, such as / and : around 0 to 9. The
    // result 0 is also the value of '0', so callers cannot detect a bad digit from it.
    for (char c : std::string("gG /:@`\x7f")) EXPECT_EQ(char2nib(c), 0) << c;
}

// The length 02 counts bytes, so the value takes four digits. The end passed in is 8, which keeps
// the trailing 99 out of range.
TEST(ParseTlv, ReadsTagLengthAndPointsIntoTheCallersText) {
    const std::string text = "8002ABCD99";
    Tlv tlv{};
    ASSERT_EQ(parseTlv(text.data(), text.data() + 8, &tlv), 0);
    EXPECT_EQ(tlv.tag, 0x80);
    EXPECT_EQ(tlv.value, text.data() + 4);
    EXPECT_EQ(tlv.valueEnd, text.data() + 8);
}

TEST(ParseTlv, AcceptsAnEmptyValue) {
    const std::string text = "8000";
    Tlv tlv{};
    ASSERT_EQ(parseTlv(text.data(), text.data() + text.size(), &tlv), 0);
    EXPECT_EQ(tlv.tag, 0x80);
    EXPECT_EQ(tlv.value, tlv.valueEnd);
}

// Two bytes need four digits and only three remain. The tag is written before that check and the
// pointers after it, so only the tag changes.
TEST(ParseTlv, FailsWhenTheValueIsShortButHasStoredTheTag) {
    const std::string text = "1f02ABC";
    Tlv tlv{-1, nullptr, nullptr};
    EXPECT_EQ(parseTlv(text.data(), text.data() + text.size(), &tlv), -1);
    EXPECT_EQ(tlv.tag, 0x1f);
    EXPECT_EQ(tlv.value, nullptr);
    EXPECT_EQ(tlv.valueEnd, nullptr);
}

TEST(ParseTlv, FailsWithoutTagOrLength) {
    const std::string text = "8";
    Tlv tlv{-1, nullptr, nullptr};
    EXPECT_EQ(parseTlv(text.data(), text.data() + 1, &tlv), -1);
    EXPECT_EQ(tlv.tag, -1);
    // Three digits are enough for the tag A5 but not for a length, so the call fails with the tag
    // already stored.
    const std::string three = "A5F";
    EXPECT_EQ(parseTlv(three.data(), three.data() + 3, &tlv), -1);
    EXPECT_EQ(tlv.tag, 0xA5);
    EXPECT_EQ(parseTlv(three.data() + 2, three.data(), &tlv), -1);  // end before begin
}

TEST(BinaryToString, WritesUpperCaseHexAndATerminator) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x5f};
    // Three bytes need two digits each plus the terminator, which makes seven. The x filling shows
    // that the terminator after "00AB" was written by the call.
    char out[7];
    std::fill(std::begin(out), std::end(out), 'x');
    ASSERT_EQ(binaryToString(bytes, 2, out), 0);
    EXPECT_STREQ(out, "00AB");
    ASSERT_EQ(binaryToString(bytes, 3, out), 0);
    EXPECT_STREQ(out, "00AB5F");
}

TEST(BinaryToString, RefusesARangePastTheEndOfTheAddressSpace) {
    char out[4] = "xyz";
    // Only one byte count fits between this address and the maximum, so a length of 4 is refused
    // before the address is read or the output touched.
    auto* near_end = reinterpret_cast<const unsigned char*>(UINTPTR_MAX - 1);
    EXPECT_EQ(binaryToString(near_end, 4, out), -1);
    EXPECT_STREQ(out, "xyz");
}

}  // namespace
