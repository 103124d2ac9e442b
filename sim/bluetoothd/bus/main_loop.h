#pragma once
// The daemon's main loop: one thread dispatches the bus connection and runs timers. It also
// drives libdbus's own time-outs (those of pending calls), which libdbus leaves to the
// application's loop. Every handler, callback and timer of the daemon runs on this loop.
#include <dbus/dbus.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace addons::bluetoothd {

class MainLoop {
public:
    // Borrows the connection, which must outlive the loop.
    explicit MainLoop(DBusConnection* connection);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    using TimerId = unsigned;
    // Runs `callback` once, `after` from now.
    TimerId add_timer(std::chrono::milliseconds after, std::function<void()> callback);
    void cancel_timer(TimerId id);

    // Runs until quit(), until *stop becomes non-zero (a signal handler's flag) or until the
    // connection closes.
    void run(const volatile sig_atomic_t* stop);
    void quit() { quit_ = true; }

    // One turn: waits up to `max_wait_ms` (less when a timer is due sooner) for the connection,
    // dispatches every message that came in and runs what is due. False when the connection is
    // closed.
    bool iterate(int max_wait_ms);
    // Runs the timers and time-outs that are due now.
    void run_due();

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point due;
        std::function<void()> callback;
    };

    static dbus_bool_t add_timeout(DBusTimeout* timeout, void* data);
    static void remove_timeout(DBusTimeout* timeout, void* data);
    static void toggle_timeout(DBusTimeout* timeout, void* data);
    int next_wait_ms() const;

    DBusConnection* connection_;
    std::map<DBusTimeout*, Clock::time_point> dbus_timeouts_;
    std::map<TimerId, Timer> timers_;
    TimerId next_timer_ = 1;
    bool quit_ = false;
};

}  // namespace addons::bluetoothd
