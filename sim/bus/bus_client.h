#pragma once
// A plain client connection to a private bus, for tests and harnesses: it calls methods, sends
// signals, may own a name and serve objects of its own. Single-threaded: its objects are served
// only while one of its waits dispatches, and every wait has a time limit.
#include <dbus/dbus.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dbus_ptr.h"

namespace addons::sim {

class BusClient {
public:
    // Connects to `address` and registers with the bus; nullptr (and a message on standard error)
    // on failure.
    static std::unique_ptr<BusClient> connect(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    DBusConnection* get() const { return connection_.get(); }
    std::string unique_name() const;

    struct Reply {
        MessagePtr message;  // the method return or the error message; null after a time-out
        std::string error_name;
        std::string error_message;
        bool ok() const { return message && error_name.empty(); }
    };
    // Sends `call` and dispatches (serving this client's objects) until its reply arrives or the
    // limit passes; a time-out is reported as the error "timeout".
    Reply call(DBusMessage* call, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends a message that wants no reply (a signal) and flushes.
    void send(DBusMessage* message);

    // Dispatches until `done` is true or the limit passes; returns `done()`.
    bool dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // A handler for method calls on one object path: returns the reply to send; a null reply
    // keeps the call unanswered (to let the caller time out); nullopt leaves it unhandled (libdbus
    // then answers with an unknown-method error).
    using Handler = std::function<std::optional<MessagePtr>(DBusMessage* call)>;
    bool serve(const std::string& path, Handler handler);
    // Asks for the name; with `queue` the client waits in line for it. True when it is the owner.
    bool request_name(const std::string& name, bool queue = false);

private:
    explicit BusClient(DBusConnection* connection) : connection_(connection) {}
    static DBusHandlerResult on_message(DBusConnection*, DBusMessage*, void* data);

    PrivateConnectionPtr connection_;
    std::map<std::string, Handler> handlers_;
};

// A method call to build in a test: MethodCall("org.bluez", "/", "org.bluez.Manager", "X").
MessagePtr MethodCall(const char* destination, const char* path, const char* interface,
                      const char* member);

// Reads a single-string or single-path reply; empty if the reply has another shape.
std::string ReplyString(DBusMessage* reply);

}  // namespace addons::sim
