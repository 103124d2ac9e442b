#pragma once
// The test base "a private bus and a daemon", for tests of programs that talk to the daemon
// stand-in (the stand-in's own, the agent's, the plug-ins').
//
// What it starts, in order: SetUp starts a private bus (PrivateBus: DBUS_SYSTEM_BUS_ADDRESS of
// this process and of the programs it starts points at it); the test, or the SetUp of a fixture
// derived from this one, then starts bluetoothd-sim on it with StartDaemon and the options that
// test needs ("--plugin-dir DIR", "--adapter NAME,ADDRESS", "--no-adapter", ...).
//
// What TearDown guarantees: a daemon still running is ended as at shut-down (SIGTERM), and the
// test fails unless it ends with status 0 and without a sanitizer report within the wait limit;
// so a plug-in's exit that crashes, hangs or leaks fails the test that loaded it. A daemon that
// already ended is left to the test's own checks, and so is one whose bus the test stopped
// (StopBus): it ends on its own, with a status of its own. The bus goes last, when the fixture
// is destroyed, after the members of derived fixtures (their connections to it) are gone.
//
// A derived fixture that overrides SetUp calls this one's first; one that overrides TearDown
// calls this one's last, once it has closed what it holds of the daemon.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_bus.h"
#include "sim_daemon.h"

namespace addons::sim {

class BusAndDaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts bluetoothd-sim on the bus with `args` and waits until it owns "org.bluez".
    void StartDaemon(std::vector<std::string> args = {});
    // Ends the daemon with SIGTERM; its exit status (nullopt if it did not end in time).
    std::optional<int> StopDaemon();
    // StopDaemon, expecting status 0 and no sanitizer report.
    void ExpectCleanExit();
    // Ends the bus daemon with `signal` (SIGTERM: an orderly shut-down; SIGKILL: a crash).
    void StopBus(int signal);

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<SimDaemon> daemon_;

private:
    bool bus_stopped_ = false;
};

}  // namespace addons::sim
