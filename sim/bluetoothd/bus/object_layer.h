#pragma once
// The daemon's D-Bus object layer: objects are paths that carry interfaces, each a table of
// methods (name, exact in- and out-signature, handler) and signals. A call whose signature is not
// exactly the method's is answered with the daemon's invalid-arguments error; unknown objects,
// interfaces and members get the standard D-Bus errors; every object answers Introspect.
// Besides, the layer sends calls to other connections with a reply callback, and watches bus
// names vanish. Everything runs on the main loop's thread.
#include <dbus/dbus.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbus_ptr.h"

namespace addons::bluetoothd {

using sim::MessagePtr;

// Returns the reply to send now, or null when the handler keeps the call and replies later
// through ObjectLayer::send (a deferred reply, as for a pairing that asks an agent first).
using MethodHandler = std::function<MessagePtr(DBusMessage* call)>;

struct MethodEntry {
    std::string name;
    std::string in_signature;
    std::string out_signature;
    MethodHandler handler;
};

struct SignalEntry {
    std::string name;
    std::string signature;
};

struct InterfaceTable {
    std::string name;
    std::vector<MethodEntry> methods;
    std::vector<SignalEntry> signals;
};

// The daemon's conventional error replies.
MessagePtr error_reply(DBusMessage* call, const std::string& name, const std::string& text);
MessagePtr invalid_arguments(DBusMessage* call);

class ObjectLayer {
public:
    // Borrows the connection, which must outlive the layer.
    explicit ObjectLayer(DBusConnection* connection);
    ~ObjectLayer();
    ObjectLayer(const ObjectLayer&) = delete;
    ObjectLayer& operator=(const ObjectLayer&) = delete;

    DBusConnection* connection() const { return connection_; }

    // False if the path already carries an interface of that name or the path is invalid.
    bool add_interface(const std::string& path, InterfaceTable interface);
    bool remove_interface(const std::string& path, const std::string& interface);
    bool has_object(const std::string& path) const { return objects_.count(path) != 0; }
    // The interface of that name on the path, or null.
    const InterfaceTable* find_interface(const std::string& path,
                                         const std::string& interface) const;

    // Emits a signal from `path`; `append` adds its arguments.
    bool emit_signal(const std::string& path, const std::string& interface, const std::string& name,
                     const std::function<void(DBusMessage*)>& append = nullptr);
    // Sends a message (a deferred reply, a call that wants no answer) and flushes.
    void send(DBusMessage* message);

    // Sends a method call and calls `done` with its reply: a method return or an error (the
    // time-out's NoReply and a closed connection's Disconnected included). `done` is called
    // exactly once, possibly before call() returns when the call cannot be sent.
    using ReplyCallback = std::function<void(DBusMessage* reply)>;
    void call(DBusMessage* message, int timeout_ms, ReplyCallback done);

    // Calls `gone` each time the bus says `name` lost its owner.
    using WatchId = unsigned;
    WatchId watch_name_vanished(const std::string& name, std::function<void()> gone);
    void remove_watch(WatchId id);

private:
    struct Watch {
        std::string name;
        std::function<void()> gone;
    };

    static DBusHandlerResult on_object_message(DBusConnection*, DBusMessage*, void* data);
    static DBusHandlerResult on_filter(DBusConnection*, DBusMessage*, void* data);
    DBusHandlerResult dispatch(DBusMessage* message);
    MessagePtr introspect(DBusMessage* call, const std::string& path) const;
    static std::string match_rule(const std::string& name);

    DBusConnection* connection_;
    // path -> interface name -> interface
    std::map<std::string, std::map<std::string, InterfaceTable>> objects_;
    std::map<WatchId, Watch> watches_;
    WatchId next_watch_ = 1;
};

}  // namespace addons::bluetoothd
