#pragma once
// A simulated pairing, as CreatePairedDevice runs it: after the remote device's link delay the
// daemon asks the temporary agent for what the device's pairing method needs, compares the
// answer with what the device expects, releases the agent and answers the CreatePairedDevice
// call with the new device's path or an authentication error.
#include <dbus/dbus.h>

#include <string>

#include "agent_call.h"
#include "daemon.h"

namespace addons::bluetoothd {

// The daemon's error for an agent's error reply (or a time-out) to a pairing request.
Failure pairing_failure_for(const std::string& agent_error_name);

// Starts the pairing; `call` (the CreatePairedDevice call) is answered when it ends.
void start_pairing(Daemon& daemon, Adapter& adapter, DBusMessage* call, AgentRef agent,
                   const std::string& address);

}  // namespace addons::bluetoothd
