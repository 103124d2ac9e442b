#pragma once
// Owners of libdbus handles. A message or pending call has one owner that drops its reference on
// destruction; a private connection is closed before its last reference goes. Releasing a null
// handle is a no-op.
#include <dbus/dbus.h>

#include <memory>

namespace addons::sim {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
struct PendingCallUnref {
    void operator()(DBusPendingCall* p) const { dbus_pending_call_unref(p); }
};
struct PrivateConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};

using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;
using PendingCallPtr = std::unique_ptr<DBusPendingCall, PendingCallUnref>;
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

private:
    DBusError error_;
};

}  // namespace addons::sim
