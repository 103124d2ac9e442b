#pragma once
// Which device serves which modem platform.

namespace ostrel {

struct ModemDevice {
    const char* keyword;   // compared with the start of the modem type, over its own length
    const char* path;      // the device opened for it
    const char* open_log;  // the line logged before opening it
};

// The device of the first keyword that the modem type begins with; nullptr when none matches or
// the type is NULL.
const ModemDevice* device_for_modem_type(const char* modem_type);

// Whether an open channel is kept for this modem type instead of being opened again.
bool reuses_open_channel(const char* modem_type);

}  // namespace ostrel
