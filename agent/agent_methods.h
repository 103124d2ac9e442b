#pragma once
// The agent object's message handler and the bus filter that follows the daemon's name. Both
// take the program's AgentState as their user data.
#include <dbus/dbus.h>

namespace agent {

inline constexpr const char kAgentInterface[] = "org.bluez.Agent";
inline constexpr const char kDaemonName[] = "org.bluez";
inline constexpr const char kBusDriver[] = "org.freedesktop.DBus";

// The object-path message callback of the agent path: serves the "org.bluez.Agent" methods.
// `data` is the AgentState.
DBusHandlerResult agent_message(DBusConnection* connection, DBusMessage* message, void* data);

// The agent object's table, registered on the agent path with the AgentState as its user data
// (message callback agent_message).
extern const DBusObjectPathVTable kAgentObject;

// The connection filter: notices the daemon's name changing owner or losing it. `data` is the
// AgentState.
DBusHandlerResult name_owner_filter(DBusConnection* connection, DBusMessage* message, void* data);

}  // namespace agent
