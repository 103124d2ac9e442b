#pragma once
// Numbers given on command lines and in typed-in commands, read the same way by every program:
// the whole text must be the number (no blanks, no trailing characters), within an explicit
// range of a fixed-width type. strtoll/strtoull into 64 bits first, so that the result is the
// same where long is 32 bits (the phone) and where it is 64 (this machine); a value beyond 64
// bits is ERANGE and refused, never clamped. Base 10, or 0 for C's forms (0x hexadecimal, a
// leading 0 octal). An unsigned type takes no sign at all: strtoull would wrap "-1".
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace addons::cli {

template <typename T>
std::optional<T> parse_number(const char* text, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max(), int base = 10) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8, "an integer of up to 64 bits");
    if (text == nullptr || *text == '\0') return std::nullopt;
    // strto* skip leading blanks and take a sign; only a minus of a signed type is ours.
    const char first = *text;
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' ||
        first == '\r' || first == '+') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_signed_v<T>) {
        const long long value = std::strtoll(text, &end, base);
        if (errno != 0 || end == text || *end != '\0') return std::nullopt;
        if (value < static_cast<long long>(min) || value > static_cast<long long>(max)) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    } else {
        if (first == '-') return std::nullopt;
        const unsigned long long value = std::strtoull(text, &end, base);
        if (errno != 0 || end == text || *end != '\0') return std::nullopt;
        if (value < static_cast<unsigned long long>(min) ||
            value > static_cast<unsigned long long>(max)) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    }
}

template <typename T>
std::optional<T> parse_number(const std::string& text, T min = std::numeric_limits<T>::min(),
                              T max = std::numeric_limits<T>::max(), int base = 10) {
    // A text with a NUL inside is not the number its first part spells.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return parse_number<T>(text.c_str(), min, max, base);
}

}  // namespace addons::cli
