// Fuzzes the building of agent calls from text, which any client of the control interface can
// drive: the input is the member, the signature and the argument texts, separated by newlines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = input.find('\n', start);
        fields.push_back(input.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (fields.size() < 2) return 0;
    // The control interface hands over only valid strings (the bus checks them).
    for (const auto& field : fields) {
        if (!dbus_validate_utf8(field.c_str(), nullptr) || field.find('\0') != std::string::npos) {
            return 0;
        }
    }
    addons::bluetoothd::AgentRef agent{":1.1", "/agent", ""};
    std::vector<std::string> texts(fields.begin() + 2, fields.end());
    std::string error;
    auto call = addons::bluetoothd::build_agent_call(agent, fields[0], fields[1], texts, &error);
    if (call) addons::bluetoothd::describe_arguments(call.get());
    return 0;
}
