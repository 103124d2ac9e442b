#include "remote_device.h"

#include <cstdlib>

namespace addons::bluetoothd {

std::optional<LinkKind> parse_link_kind(const std::string& text) {
    if (text == "bredr") return LinkKind::kBrEdr;
    if (text == "le-public") return LinkKind::kLePublic;
    if (text == "le-random") return LinkKind::kLeRandom;
    return std::nullopt;
}

const char* link_kind_name(LinkKind link) {
    switch (link) {
    case LinkKind::kBrEdr: return "bredr";
    case LinkKind::kLePublic: return "le-public";
    case LinkKind::kLeRandom: return "le-random";
    }
    return "?";
}

std::optional<PairingMethod> parse_pairing_method(const std::string& text) {
    if (text == "none") return PairingMethod::kNone;
    if (text == "pin") return PairingMethod::kPinCode;
    if (text == "passkey") return PairingMethod::kPasskey;
    if (text == "confirm") return PairingMethod::kConfirmation;
    return std::nullopt;
}

const char* pairing_method_name(PairingMethod method) {
    switch (method) {
    case PairingMethod::kNone: return "none";
    case PairingMethod::kPinCode: return "pin";
    case PairingMethod::kPasskey: return "passkey";
    case PairingMethod::kConfirmation: return "confirm";
    }
    return "?";
}

std::optional<std::string> check_answer(PairingMethod method, const std::string& answer) {
    switch (method) {
    case PairingMethod::kNone: return std::nullopt;
    case PairingMethod::kPinCode:
        if (answer.empty() || answer.size() > 16) return "a PIN code has 1 to 16 characters";
        return std::nullopt;
    case PairingMethod::kPasskey:
    case PairingMethod::kConfirmation: {
        if (answer.empty() || answer.size() > 6 ||
            answer.find_first_not_of("0123456789") != std::string::npos) {
            return "a passkey is a number from 0 to 999999";
        }
        return std::nullopt;
    }
    }
    return "unknown pairing method";
}

}  // namespace addons::bluetoothd
