#include "main_loop.h"

#include <algorithm>
#include <new>

#include "plugin_calls.h"

namespace addons::bluetoothd {

namespace {
// The longest the loop sleeps, so that a stop flag set by a signal is seen promptly.
constexpr int kMaxWaitMs = 200;
}  // namespace

MainLoop::MainLoop(DBusConnection* connection) : connection_(connection) {
    dbus_connection_set_timeout_functions(connection_, &MainLoop::add_timeout,
                                          &MainLoop::remove_timeout, &MainLoop::toggle_timeout,
                                          this, nullptr);
}

MainLoop::~MainLoop() {
    dbus_connection_set_timeout_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// libdbus calls these from inside its own functions, also those a plug-in calls: host work. A
// timeout that cannot be kept for want of memory is refused (FALSE), as libdbus expects; an
// exception must not cross libdbus.
dbus_bool_t MainLoop::add_timeout(DBusTimeout* timeout, void* data) {
    BackInHost host;
    auto* loop = static_cast<MainLoop*>(data);
    if (dbus_timeout_get_enabled(timeout)) {
        try {
            loop->dbus_timeouts_[timeout] =
                Clock::now() + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
    }
    return TRUE;
}

void MainLoop::remove_timeout(DBusTimeout* timeout, void* data) {
    BackInHost host;
    static_cast<MainLoop*>(data)->dbus_timeouts_.erase(timeout);
}

void MainLoop::toggle_timeout(DBusTimeout* timeout, void* data) {
    BackInHost host;
    remove_timeout(timeout, data);
    add_timeout(timeout, data);
}

MainLoop::TimerId MainLoop::add_timer(std::chrono::milliseconds after,
                                      std::function<void()> callback) {
    TimerId id = next_timer_++;
    timers_[id] = Timer{Clock::now() + after, std::move(callback)};
    return id;
}

void MainLoop::cancel_timer(TimerId id) {
    timers_.erase(id);
}

int MainLoop::next_wait_ms() const {
    auto now = Clock::now();
    auto next = now + std::chrono::milliseconds(kMaxWaitMs);
    for (const auto& entry : dbus_timeouts_) next = std::min(next, entry.second);
    for (const auto& entry : timers_) next = std::min(next, entry.second.due);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // At most kMaxWaitMs; computed in the count's own 64-bit type, not a long that may be 32 bits.
    return static_cast<int>(std::max<decltype(wait)>(wait, 0));
}

void MainLoop::run_due() {
    auto now = Clock::now();
    std::vector<DBusTimeout*> due_timeouts;
    for (const auto& entry : dbus_timeouts_) {
        if (entry.second <= now) due_timeouts.push_back(entry.first);
    }
    for (DBusTimeout* timeout : due_timeouts) {
        // Handling may remove the time-out (a pending call that timed out is finished).
        auto it = dbus_timeouts_.find(timeout);
        if (it == dbus_timeouts_.end()) continue;
        it->second = now + std::chrono::milliseconds(dbus_timeout_get_interval(timeout));
        dbus_timeout_handle(timeout);
    }
    std::vector<TimerId> due_timers;
    for (const auto& entry : timers_) {
        if (entry.second.due <= now) due_timers.push_back(entry.first);
    }
    for (TimerId id : due_timers) {
        auto it = timers_.find(id);
        if (it == timers_.end()) continue;
        auto callback = std::move(it->second.callback);
        timers_.erase(it);
        callback();
    }
}

bool MainLoop::iterate(int max_wait_ms) {
    if (!dbus_connection_read_write_dispatch(connection_,
                                             std::max(0, std::min(max_wait_ms, next_wait_ms())))) {
        return false;
    }
    while (dbus_connection_get_dispatch_status(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
        dbus_connection_dispatch(connection_);
    }
    run_due();
    return true;
}

void MainLoop::run(const volatile sig_atomic_t* stop) {
    quit_ = false;
    while (!quit_ && !(stop && *stop)) {
        if (!iterate(kMaxWaitMs)) break;
    }
}

}  // namespace addons::bluetoothd
