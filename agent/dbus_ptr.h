#pragma once
// The libdbus owners the agent uses. Its connection is the shared system-bus connection, so it
// is released (ConnectionPtr), never closed.
#include "dbus_handles.h"

namespace agent {

using addons::ConnectionPtr;
using addons::MessagePtr;
using addons::PendingCallPtr;
using addons::ScopedError;

}  // namespace agent
