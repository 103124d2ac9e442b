#pragma once
// How long a test waits for something that will happen: a line arriving, a reader letting go of
// a device, a child program starting. The limit only bounds a hang. On a machine busy with other
// builds and test runs, and under the sanitizers, a thread can go unscheduled for a long while;
// a test that waited less would fail for the machine's speed instead of for a fault. Time limits
// that a test checks as behaviour (a 250 ms handshake try, a 5000 ms agent call) are not this.
#include <chrono>

namespace addons::testing {

inline constexpr std::chrono::milliseconds kWaitLimit{20'000};

}  // namespace addons::testing
