#pragma once
// The libdbus owners of the bus harness and the daemon stand-in.
#include "dbus_handles.h"

namespace addons::sim {

using addons::MessagePtr;
using addons::PendingCallPtr;
using addons::PrivateConnectionPtr;
using addons::ScopedError;

}  // namespace addons::sim
