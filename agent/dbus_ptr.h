#pragma once
// Owners of the libdbus handles the agent holds: each drops its reference when it goes; a null
// handle is left alone. The connection is the shared system-bus connection, so it is released,
// never closed.
#include <dbus/dbus.h>

#include <cstdio>
#include <memory>

namespace agent {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingCallUnref {
    void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
struct ConnectionUnref {
    void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};

using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
using PendingCallPtr = std::unique_ptr<DBusPendingCall, PendingCallUnref>;
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionUnref>;

// An error holder that frees itself; print_and_free() writes its message the way every failed
// call of the agent reports it ("%s\n" on standard error, only when set).
class ScopedError {
public:
    ScopedError() { dbus_error_init(&error_); }
    ~ScopedError() { dbus_error_free(&error_); }
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;

    DBusError* get() { return &error_; }
    bool is_set() const { return dbus_error_is_set(&error_); }
    void print_and_free() {
        if (dbus_error_is_set(&error_)) {
            std::fprintf(stderr, "%s\n", error_.message);
            dbus_error_free(&error_);
        }
    }

private:
    DBusError error_;
};

}  // namespace agent
