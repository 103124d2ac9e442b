#pragma once
// Two libdbus connections joined to each other inside one process, through a private listening
// socket and libdbus's own authentication: a fuzz target serves its handlers on one side (the
// code under test dispatches exactly as on a bus connection) and sends from the other, without a
// bus daemon or a thread in between. Peer-to-peer, nobody rewrites the header: each message
// arrives with the sender the target gave it. Single-threaded; nothing here blocks for long.
#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <vector>

#include "dbus_handles.h"

namespace addons::testing {

class DbusPeerPair {
public:
    // Listens, connects, accepts and authenticates; null (after a message on standard error)
    // when any of it fails.
    static std::unique_ptr<DbusPeerPair> open();
    ~DbusPeerPair();
    DbusPeerPair(const DbusPeerPair&) = delete;
    DbusPeerPair& operator=(const DbusPeerPair&) = delete;

    DBusConnection* served() const { return served_.get(); }  // the side under test
    DBusConnection* sender() const { return sender_.get(); }  // the side the target drives

    // Sends `message` from the sender side, then runs `serve_once` (one dispatch round of the
    // served side, done as the program under test does it) until the served side has dispatched
    // it and everything it sent back has arrived: a method call that no handler knows follows
    // `message`, and its error reply, which comes back last, closes the exchange. Returns the
    // messages received meanwhile, in order, without that closing reply; empty, with `complete`
    // false, when the exchange did not close within a few seconds or a side disconnected.
    std::vector<MessagePtr> exchange(DBusMessage* message, const std::function<void()>& serve_once,
                                     bool* complete);

private:
    DbusPeerPair() = default;

    struct ServerUnref {
        void operator()(DBusServer* server) const {
            dbus_server_disconnect(server);
            dbus_server_unref(server);
        }
    };
    std::unique_ptr<DBusServer, ServerUnref> server_;
    PrivateConnectionPtr served_;
    PrivateConnectionPtr sender_;
    std::vector<DBusWatch*> server_watches_;
};

}  // namespace addons::testing
