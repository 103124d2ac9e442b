#pragma once
// Bytes as text for log lines, records and test messages: two hex digits a byte and one blank
// between bytes ("01 0e fc"), in lower case unless the text they go into prints upper case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace addons {

enum class HexDigits { lower, upper };

inline std::string hex_text(const uint8_t* bytes, std::size_t length,
                            HexDigits digits = HexDigits::lower) {
    const char* const set = digits == HexDigits::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) text += ' ';
        text += set[bytes[i] >> 4];
        text += set[bytes[i] & 0x0F];
    }
    return text;
}

inline std::string hex_text(const std::vector<uint8_t>& bytes,
                            HexDigits digits = HexDigits::lower) {
    return hex_text(bytes.data(), bytes.size(), digits);
}

}  // namespace addons
