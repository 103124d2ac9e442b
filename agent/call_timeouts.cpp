#include "call_timeouts.h"

#include <chrono>
#include <map>
#include <vector>

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// The enabled time-outs and when each is due. Single-threaded, like the rest of the program.
std::map<DBusTimeout*, Clock::time_point> timeouts;

dbus_bool_t add_timeout(DBusTimeout* timeout, void*) {
    if (dbus_timeout_get_enabled(timeout)) {
        timeouts[timeout] =
            Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
    }
    return TRUE;
}

void remove_timeout(DBusTimeout* timeout, void*) {
    timeouts.erase(timeout);
}

void toggle_timeout(DBusTimeout* timeout, void* data) {
    remove_timeout(timeout, data);
    add_timeout(timeout, data);
}

}  // namespace

bool watch_call_timeouts(DBusConnection* connection) {
    return dbus_connection_set_timeout_functions(connection, add_timeout, remove_timeout,
                                                 toggle_timeout, nullptr, nullptr);
}

void handle_due_timeouts() {
    auto now = Clock::now();
    std::vector<DBusTimeout*> due;
    for (const auto& [timeout, when] : timeouts) {
        if (when <= now) due.push_back(timeout);
    }
    for (DBusTimeout* timeout : due) {
        // Handling one may remove others (or itself); only those still present are handled.
        auto it = timeouts.find(timeout);
        if (it == timeouts.end()) continue;
        it->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        dbus_timeout_handle(timeout);
    }
}

}  // namespace agent
