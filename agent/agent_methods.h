#pragma once
// The agent object's message handler and the bus filter that follows the daemon's name.
#include <dbus/dbus.h>

namespace agent {

inline constexpr const char kAgentInterface[] = "org.bluez.Agent";
inline constexpr const char kDaemonName[] = "org.bluez";
inline constexpr const char kBusDriver[] = "org.freedesktop.DBus";

// The object-path message callback of the agent path: serves the "org.bluez.Agent" methods.
DBusHandlerResult AgentMessage(DBusConnection* connection, DBusMessage* message, void* data);

// The agent object's table, registered on the agent path (message callback AgentMessage).
extern const DBusObjectPathVTable kAgentObject;

// The connection filter: notices the daemon's name changing owner or losing it.
DBusHandlerResult NameOwnerFilter(DBusConnection* connection, DBusMessage* message, void* data);

}  // namespace agent
