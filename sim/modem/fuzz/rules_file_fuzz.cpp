// Any text either parses into rules or is refused with a line number; nothing else may happen.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rules_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        auto file = addons::sim::parse_rules(text);
        for (const auto& [device, set] : file.devices) (void)file.rules_for(device);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("line ", 0) != 0) __builtin_trap();
    }
    return 0;
}
