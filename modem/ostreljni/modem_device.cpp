/*
 * Finds a device by walking a fixed table, where the first prefix match wins; the returned pointer
 * leads into that static table and is not the caller's to free.
 */
#include "modem_device.h"

#include <cstring>

namespace ostrel {
namespace {

constexpr const char kReusedKeyword[] = "tarvik";

// Tried in this order.
constexpr ModemDevice kDevices[] = {
    {"6085", "/dev/mux_qsc6", "begin to open 1:\n"},
    {"mtk", "/dev/mux_mtk7", "begin to open:2\n"},
    {kReusedKeyword, "/dev/ttyUSB2", "begin to open :3\n"},
};

bool begins_with(const char* text, const char* keyword) {
    // Only the keyword's length is compared: "tarvik2" matches "tarvik", but "608" does not match
    // "6085".
    return text != nullptr && std::strncmp(text, keyword, std::strlen(keyword)) == 0;
}

}  // namespace

const ModemDevice* device_for_modem_type(const char* modem_type) {
    for (const ModemDevice& device : kDevices) {
        if (begins_with(modem_type, device.keyword)) return &device;
    }
    return nullptr;
}

bool reuses_open_channel(const char* modem_type) {
    return begins_with(modem_type, kReusedKeyword);
}

}  // namespace ostrel
