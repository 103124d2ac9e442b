#include "call_timeouts.h"

#include <chrono>
#include <map>
#include <vector>

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// The enabled time-outs and when each is due. Single-threaded, like the rest of the program.
std::map<DBusTimeout*, Clock::time_point>& Timeouts() {
    static std::map<DBusTimeout*, Clock::time_point> timeouts;
    return timeouts;
}

dbus_bool_t AddTimeout(DBusTimeout* timeout, void*) {
    if (dbus_timeout_get_enabled(timeout)) {
        Timeouts()[timeout] =
            Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
    }
    return TRUE;
}

void RemoveTimeout(DBusTimeout* timeout, void*) {
    Timeouts().erase(timeout);
}

void ToggleTimeout(DBusTimeout* timeout, void* data) {
    RemoveTimeout(timeout, data);
    AddTimeout(timeout, data);
}

}  // namespace

bool WatchCallTimeouts(DBusConnection* connection) {
    return dbus_connection_set_timeout_functions(connection, AddTimeout, RemoveTimeout,
                                                 ToggleTimeout, nullptr, nullptr);
}

void HandleDueTimeouts() {
    auto now = Clock::now();
    std::vector<DBusTimeout*> due;
    for (const auto& [timeout, when] : Timeouts()) {
        if (when <= now) due.push_back(timeout);
    }
    for (DBusTimeout* timeout : due) {
        // Handling one may remove others (or itself); only those still present are handled.
        auto it = Timeouts().find(timeout);
        if (it == Timeouts().end()) continue;
        it->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        dbus_timeout_handle(timeout);
    }
}

}  // namespace agent
