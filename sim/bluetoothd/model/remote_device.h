#pragma once
// A remote device in range of an adapter, as the stand-in is told about it: its address, how it
// pairs and the answer it expects, and how long its link takes to come up.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace addons::bluetoothd {

// How the device's link is made: BR/EDR, or Low Energy with a public or a random address.
enum class LinkKind { kBrEdr, kLePublic, kLeRandom };

// "bredr", "le-public", "le-random".
std::optional<LinkKind> parse_link_kind(const std::string& text);
const char* link_kind_name(LinkKind link);

enum class PairingMethod {
    kNone,          // "none": pairs without asking the agent
    kPinCode,       // "pin": legacy PIN code; the agent's PIN must equal the answer
    kPasskey,       // "passkey": passkey entry; the agent's number must equal the answer
    kConfirmation,  // "confirm": numeric comparison of the answer; the agent must accept
};

std::optional<PairingMethod> parse_pairing_method(const std::string& text);
const char* pairing_method_name(PairingMethod method);

struct RemoteDevice {
    std::string address;  // canonical
    PairingMethod method = PairingMethod::kNone;
    std::string answer;  // PIN text, or the passkey / compared number in decimal
    std::chrono::milliseconds link_delay{0};
    bool paired = false;
    std::string path;        // "<adapter path>/dev_XX_XX_XX_XX_XX_XX", set when it is added
    bool published = false;  // its object "org.bluez.Device" exists (after pairing or connection)

    // The link, as the GATT side sees it.
    LinkKind link = LinkKind::kBrEdr;
    int security = 1;  // 1 low, 2 medium, 3 high
    bool connected = false;
    int8_t tx_power = 0;  // what a transmit power read reports
    // What the peer's confirmation of an indication reports to the daemon (0: confirmed).
    uint8_t indication_status = 0;
};

// Checks that `answer` suits `method` (a number up to 999999 for passkey and comparison, 1 to 16
// bytes for a PIN code, anything for none); an explanation if it does not.
std::optional<std::string> check_answer(PairingMethod method, const std::string& answer);

}  // namespace addons::bluetoothd
