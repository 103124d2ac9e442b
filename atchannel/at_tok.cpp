// Taking AT reply lines apart in place, and the small hexadecimal helpers offered beside it.
//
// Every function here is pure: it touches only the caller's buffers, so it is safe on any thread.
// The number conversions behave as strtol/strtoul do on a platform whose long is 32 bits wide
// (the phone's), whatever the width of long on the build machine.
#include "at_tok.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// White space as the C locale's isspace defines it; independent of the process locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The next token of the line, split off in place; nullptr when no input is left.
char* next_token(char** cursor) {
    if (*cursor != nullptr) {
        while (is_space(**cursor)) ++*cursor;
    }
    if (*cursor == nullptr) return nullptr;

    if (**cursor == '"') {
        char* token = ++*cursor;
        char* closing = std::strchr(token, '"');
        if (closing == nullptr) {
            *cursor = nullptr;
        } else {
            *closing = '\0';
            *cursor = closing + 1;
            // Whatever stands between the closing quote and the next comma is not part of
            // any token.
            *cursor += std::strcspn(*cursor, ",");
            if (**cursor == ',') ++*cursor;
        }
        return token;
    }

    char* token = *cursor;
    char* comma = std::strchr(token, ',');
    if (comma == nullptr) {
        *cursor = nullptr;
    } else {
        *comma = '\0';
        *cursor = comma + 1;
    }
    return token;
}

int skip_past(char** cursor, char wanted) {
    if (cursor == nullptr || *cursor == nullptr) return -1;
    char* found = std::strchr(*cursor, wanted);
    if (found == nullptr) {
        *cursor = nullptr;
        return -1;
    }
    *cursor = found + 1;
    return 0;
}

struct Converted {
    bool any_digit;
    int value;
};

// strtol(text, &end, 10) with a 32-bit long: out-of-range values saturate at the 32-bit limits.
Converted to_long32(const char* text) {
    char* end = nullptr;
    errno = 0;
    long long wide = std::strtoll(text, &end, 10);  // saturates beyond 64 bits, still beyond 32
    if (wide > std::numeric_limits<int32_t>::max()) wide = std::numeric_limits<int32_t>::max();
    if (wide < std::numeric_limits<int32_t>::min()) wide = std::numeric_limits<int32_t>::min();
    return {end != text, static_cast<int>(wide)};
}

// strtoul(text, &end, 16) with a 32-bit unsigned long, stored into an int bit for bit: a
// magnitude beyond 32 bits saturates at 0xFFFFFFFF; a minus sign negates modulo 2^32.
Converted to_ulong32_hex(const char* text) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // strtoull on its own would skip a second round of blanks and signs, which strtoul does not.
    if (!is_hex_digit(*p)) return {false, 0};
    char* end = nullptr;
    errno = 0;
    unsigned long long magnitude = std::strtoull(p, &end, 16);
    uint32_t value;
    if (errno == ERANGE || magnitude > std::numeric_limits<uint32_t>::max()) {
        value = std::numeric_limits<uint32_t>::max();
    } else {
        value = static_cast<uint32_t>(magnitude);
        if (negative) value = 0u - value;
    }
    int stored;
    std::memcpy(&stored, &value, sizeof stored);
    return {true, stored};
}

template <Converted (*convert)(const char*)>
int next_number(char** cursor, int* out) {
    if (cursor == nullptr || *cursor == nullptr) return -1;
    char* token = next_token(cursor);
    if (token == nullptr) return -1;
    Converted converted = convert(token);
    if (out != nullptr) *out = converted.value;
    return converted.any_digit ? 0 : -1;
}

}  // namespace

extern "C" {

int at_tok_start(char** cursor) {
    return skip_past(cursor, ':');
}

int at_tok_skipcolon(char** cursor) {
    return skip_past(cursor, '"');
}

int at_tok_nextint(char** cursor, int* out) {
    return next_number<to_long32>(cursor, out);
}

int at_tok_nexthexint(char** cursor, int* out) {
    return next_number<to_ulong32_hex>(cursor, out);
}

int at_tok_nextbool(char** cursor, char* out) {
    int value = 0;
    if (at_tok_nextint(cursor, &value) < 0) return -1;
    if (value != 0 && value != 1) return -1;
    if (out != nullptr) *out = static_cast<char>(value);
    return 0;
}

int at_tok_nextstr(char** cursor, char** out) {
    if (cursor == nullptr || *cursor == nullptr) return -1;
    char* token = next_token(cursor);
    if (out != nullptr) *out = token;
    return 0;
}

int at_tok_nextstr_new(char** cursor, char* out) {
    if (cursor == nullptr || *cursor == nullptr) return -1;
    char* token = next_token(cursor);
    if (out != nullptr && token != nullptr) std::strcpy(out, token);
    return 0;
}

int at_tok_hasmore(char** cursor) {
    return cursor != nullptr && *cursor != nullptr && **cursor != '\0' ? 1 : 0;
}

int strStartsWith(const char* line, const char* prefix) {
    if (line == nullptr || prefix == nullptr) return 0;
    for (; *line != '\0' && *prefix != '\0'; ++line, ++prefix) {
        if (*line != *prefix) return 0;
    }
    return *prefix == '\0' ? 1 : 0;
}

int char2nib(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

int parseTlv(const char* begin, const char* end, Tlv* out) {
    if (begin == nullptr || end == nullptr || out == nullptr) return -1;
    if (end - begin < 2) return -1;
    out->tag = char2nib(begin[0]) * 16 + char2nib(begin[1]);
    if (end - begin < 4) return -1;
    std::ptrdiff_t value_digits = 2 * (char2nib(begin[2]) * 16 + char2nib(begin[3]));
    // Compared as lengths: a pointer past the end of the caller's text must not be formed.
    if (value_digits > end - (begin + 4)) return -1;
    out->value = begin + 4;
    out->valueEnd = out->value + value_digits;
    return 0;
}

int binaryToString(const unsigned char* bytes, size_t length, char* out) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    if (length > std::numeric_limits<uintptr_t>::max() - reinterpret_cast<uintptr_t>(bytes)) {
        return -1;
    }
    if (out == nullptr || (bytes == nullptr && length > 0)) return -1;
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
    out[2 * length] = '\0';
    return 0;
}

}  // extern "C"
