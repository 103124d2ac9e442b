#pragma once
// Owners of libdbus handles, for every program and stand-in that speaks D-Bus. A message or
// pending call has one owner that drops its reference on destruction; a shared connection (from
// dbus_bus_get) is only unreferenced, a private one is closed before its last reference goes.
// Releasing a null handle is a no-op. Include only where libdbus is linked.
#include <dbus/dbus.h>

#include <cstdio>
#include <memory>

namespace addons {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingCallUnref {
    void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
struct ConnectionUnref {
    void operator()(DBusConnection* c) const { dbus_connection_unref(c); }
};
struct PrivateConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};

using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
using PendingCallPtr = std::unique_ptr<DBusPendingCall, PendingCallUnref>;
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionUnref>;
using PrivateConnectionPtr = std::unique_ptr<DBusConnection, PrivateConnectionClose>;

// An error holder that frees itself.
class ScopedError {
public:
    ScopedError() { dbus_error_init(&error_); }
    ~ScopedError() { dbus_error_free(&error_); }
    ScopedError(const ScopedError&) = delete;
    ScopedError& operator=(const ScopedError&) = delete;

    DBusError* get() { return &error_; }
    bool is_set() const { return dbus_error_is_set(&error_); }
    const char* name() const { return error_.name ? error_.name : ""; }
    const char* message() const { return error_.message ? error_.message : ""; }
    // Writes the message as "%s\n" on standard error when set, then frees it (the agent's way
    // of reporting a failed call).
    void print_and_free() {
        if (dbus_error_is_set(&error_)) {
            std::fprintf(stderr, "%s\n", error_.message);
            dbus_error_free(&error_);
        }
    }

private:
    DBusError error_;
};

}  // namespace addons
