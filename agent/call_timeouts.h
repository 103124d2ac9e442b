#pragma once
// The time-outs libdbus asks its application to run: a call sent without waiting (the pairing
// call) gets its error reply at the end of its time-out only when someone handles the time-out,
// and dbus_connection_read_write_dispatch does not. The main loop calls handle_due_timeouts after
// every dispatch, so a time-out fires at most one dispatch round late.
#include <dbus/dbus.h>

namespace agent {

// Lets the connection hand its time-outs to this module (once, before any call is sent).
bool watch_call_timeouts(DBusConnection* connection);

// Handles every time-out that is due; libdbus then queues the timed-out call's error reply.
void handle_due_timeouts();

}  // namespace agent
