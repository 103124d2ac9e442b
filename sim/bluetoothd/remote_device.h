#pragma once
// A remote device in range of an adapter, as the stand-in is told about it: its address, how it
// pairs and the answer it expects, and how long its link takes to come up.
#include <chrono>
#include <optional>
#include <string>

namespace addons::bluetoothd {

enum class PairingMethod {
    kNone,          // "none": pairs without asking the agent
    kPinCode,       // "pin": legacy PIN code; the agent's PIN must equal the answer
    kPasskey,       // "passkey": passkey entry; the agent's number must equal the answer
    kConfirmation,  // "confirm": numeric comparison of the answer; the agent must accept
};

std::optional<PairingMethod> ParsePairingMethod(const std::string& text);
const char* PairingMethodName(PairingMethod method);

struct RemoteDevice {
    std::string address;  // canonical
    PairingMethod method = PairingMethod::kNone;
    std::string answer;  // PIN text, or the passkey / compared number in decimal
    std::chrono::milliseconds link_delay{0};
    bool paired = false;
    std::string path;  // set once the device object exists (after pairing)
};

// Checks that `answer` suits `method` (a number up to 999999 for passkey and comparison, 1 to 16
// bytes for a PIN code, anything for none); an explanation if it does not.
std::optional<std::string> CheckAnswer(PairingMethod method, const std::string& answer);

}  // namespace addons::bluetoothd
