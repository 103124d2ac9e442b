#pragma once
// Allocation-failure injection in windows: the Nth allocation counted while a window is open
// fails, N counting across every window of one run. A test opens a window around the code under
// test (a plug-in's entry point, a library's call) and keeps it closed around the stand-in the
// code runs on, so that a sweep fails the code's own allocations and never the stand-in's.
// Built on alloc_failure.h; one run at a time, on the thread that opens the windows.
#include <cstddef>
#include <functional>

#include "alloc_failure.h"

namespace addons::testing {

class AllocFailureWindows {
public:
    // A new run: the nth allocation inside windows fails (0: count only). Starts closed.
    static void arm(std::size_t nth) {
        State& s = state();
        s = State{};
        s.armed = true;
        s.nth = nth;
    }
    // Ends the run (closing an open window).
    static void disarm() {
        close();
        state().armed = false;
    }
    // Windows opened between pause and resume stay shut: a run's own set-up in the middle.
    static void pause() {
        close();
        state().paused = true;
    }
    static void resume() { state().paused = false; }
    static void open() {
        State& s = state();
        if (!s.armed || s.paused || s.open) return;
        s.open = true;
        if (s.nth == 0) {
            alloc_failure_arm(0);
        } else if (!s.hit) {
            alloc_failure_arm(s.nth - s.used);
        }
    }
    static void close() {
        State& s = state();
        if (!s.open) return;
        s.open = false;
        if (s.nth == 0 || !s.hit) {
            s.hit = alloc_failure_hit();
            s.used += alloc_failure_count();
        }
        alloc_failure_disarm();
    }
    // Whether the run's failure happened, and how many allocations the windows counted (up to
    // the failure).
    static bool hit() { return state().hit; }
    static std::size_t count() { return state().used; }

private:
    struct State {
        bool armed = false;
        bool open = false;
        bool paused = false;
        bool hit = false;
        std::size_t nth = 0;
        std::size_t used = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
};

// sweep_alloc_failures with windows: path(N) runs with AllocFailureWindows armed for N and opens
// and closes the windows itself; check(N, hit) follows each run. Returns the N of the first run
// that did not hit (0 when every run up to the limit did).
inline std::size_t sweep_alloc_failure_windows(
    const std::function<void(std::size_t n)>& path,
    const std::function<void(std::size_t n, bool hit)>& check, std::size_t limit = 100000) {
    for (std::size_t n = 1; n <= limit; ++n) {
        AllocFailureWindows::arm(n);
        path(n);
        AllocFailureWindows::disarm();
        const bool hit = AllocFailureWindows::hit();
        check(n, hit);
        if (!hit) return n;
    }
    return 0;
}

}  // namespace addons::testing
