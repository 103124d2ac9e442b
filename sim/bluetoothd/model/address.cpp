/*
 * Checks the text form of a device address and turns a canonical one into the last element of its
 * object path.
 */
#include "address.h"

#include <cctype>

namespace addons::bluetoothd {

std::optional<std::string> canonical_address(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    std::string canonical = text;
    for (size_t i = 0; i < canonical.size(); ++i) {
        // A plain char may be negative, which isxdigit and toupper do not accept.
        unsigned char c = static_cast<unsigned char>(canonical[i]);
        // Within the 17 characters, indices 2, 5, 8, 11 and 14 must be colons and the other twelve
        // hex digits.
        if (i % 3 == 2) {
            if (c != ':') return std::nullopt;
        } else {
            if (!std::isxdigit(c)) return std::nullopt;
            canonical[i] = static_cast<char>(std::toupper(c));
        }
    }
    return canonical;
}

std::string device_node_name(const std::string& canonical_address) {
    std::string name = "dev_" + canonical_address;
    for (char& c : name) {
        if (c == ':') c = '_';
    }
    return name;
}

}  // namespace addons::bluetoothd
