#pragma once
// The agent's program-wide state: set once from the command line, except the flags that the
// dispatcher, the pending-call callback, the bus filter and the signal handler write. main owns
// the one instance and hands it to the agent object and the bus filter as their user data. The
// program is single-threaded; the flags are of an async-signal-safe type because the signal
// handler writes one of them and the main loop reads them before every dispatch.
#include <signal.h>

#include <string>

namespace agent {

struct AgentState {
    std::string passkey;  // the answer to PIN-code and passkey requests
    bool has_passkey = false;
    int delay = 0;                        // seconds to wait before answering; 0: no wait
    int reject = 0;                       // answer requests with the Rejected error
    int exit_on_release = 1;              // cleared before a pairing call is sent
    volatile sig_atomic_t terminate = 0;  // Release, the pairing reply, the daemon leaving
    volatile sig_atomic_t signaled = 0;   // SIGTERM or SIGINT
    // Set with terminate when the pairing call's reply (the daemon's, or the error that libdbus
    // makes of a time-out) has arrived; main reads the reply after the loop.
    volatile sig_atomic_t pairing_replied = 0;

    // The unique bus name that owns "org.bluez", the only sender whose agent calls are
    // answered: any local client can reach the agent object, and the PIN must go to the daemon
    // alone. Empty while nobody owns the name.
    std::string daemon_owner;
};

}  // namespace agent
