#pragma once
// A private message bus for one test fixture: a real dbus-daemon started with the system-like
// configuration beside this file, listening on a socket of its own. While it lives,
// DBUS_SYSTEM_BUS_ADDRESS of this process points at it, so that programs started from here (and
// dbus_bus_get(DBUS_BUS_SYSTEM) in this process) reach it unchanged.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"

namespace addons::sim {

using addons::testing::ChildProcess;

class PrivateBus {
public:
    // Starts the daemon and waits (bounded) for its address; nullptr if that fails.
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();

    const std::string& address() const { return address_; }
    // Ends the daemon: every connection to it closes. With SIGTERM the daemon first tells its
    // clients of the names that go; SIGKILL closes everything at once, as a crash would.
    void stop(int signal = 15 /* SIGTERM */);
    // What the daemon wrote on its standard error (read all the time it ran); complete once
    // stopped.
    const std::string& log() const { return log_; }

    // The configuration file the daemon runs with.
    static const char* config_file();

private:
    explicit PrivateBus(ChildProcess daemon) : daemon_(std::move(daemon)) {}
    std::optional<ChildProcess> daemon_;
    std::string address_;
    std::string log_;
};

}  // namespace addons::sim
