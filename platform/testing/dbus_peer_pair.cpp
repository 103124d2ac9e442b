/*
 * Sets up two connected libdbus connections in one thread and passes messages between them. Since
 * no main loop runs, open() polls the server's watches itself until the callback has stored the
 * accepted side, then turns to each side in alternation until both have authenticated. An exchange
 * sends the caller's message followed by a Ping, and alternates between the caller's dispatch
 * round and reading replies until the Ping's answer arrives. The server callbacks reach the pair
 * through a raw pointer, so the object must stay at one address and outlive the server.
 */
#include "dbus_peer_pair.h"

#include <poll.h>

#include <chrono>
#include <cstdio>

namespace addons::testing {
namespace {

using Clock = std::chrono::steady_clock;
// open() spends one such limit on accepting and authenticating together; each exchange gets its
// own.
constexpr auto kLimit = std::chrono::seconds(5);

// The listening socket lives in the abstract namespace (or a temporary directory), so nothing
// is left behind.
constexpr const char kAddress[] = "unix:tmpdir=/tmp";

bool is_connected(DBusConnection* connection) {
    return connection != nullptr && dbus_connection_get_is_connected(connection);
}

}  // namespace

std::unique_ptr<DbusPeerPair> DbusPeerPair::open() {
    // The constructor is private, which rules out std::make_unique. The heap address handed to the
    // callbacks below stays the same when the unique_ptr is returned.
    std::unique_ptr<DbusPeerPair> pair(new DbusPeerPair());
    ScopedError error;
    pair->server_.reset(dbus_server_listen(kAddress, error.get()));
    if (!pair->server_) {
        std::fprintf(stderr, "dbus_server_listen: %s\n", error.message());
        return nullptr;
    }
    // The server's listening socket is watched here, so that accepting needs no main loop.
    auto add = [](DBusWatch* watch, void* data) -> dbus_bool_t {
        static_cast<DbusPeerPair*>(data)->server_watches_.push_back(watch);
        return TRUE;
    };
    auto remove = [](DBusWatch* watch, void* data) {
        auto& watches = static_cast<DbusPeerPair*>(data)->server_watches_;
        for (auto it = watches.begin(); it != watches.end(); ++it) {
            if (*it == watch) {
                watches.erase(it);
                break;
            }
        }
    };
    // libdbus calls `add` at once for the watches the server already has, so the list is filled
    // before the loop below polls it. No toggle callback is given, which is why that loop asks
    // each watch whether it is enabled.
    if (!dbus_server_set_watch_functions(pair->server_.get(), add, remove, nullptr, pair.get(),
                                         nullptr)) {
        std::fprintf(stderr, "dbus_server_set_watch_functions: out of memory\n");
        return nullptr;
    }
    // libdbus drops its own reference after this callback; without the extra one the accepted
    // connection would be gone before it could be used.
    auto accept = [](DBusServer*, DBusConnection* connection, void* data) {
        static_cast<DbusPeerPair*>(data)->served_.reset(dbus_connection_ref(connection));
    };
    dbus_server_set_new_connection_function(pair->server_.get(), accept, pair.get(), nullptr);

    struct TextFree {
        void operator()(char* text) const { dbus_free(text); }
    };
    // kAddress only names a directory; the server reports the address it really listens on, in
    // memory that must go back through dbus_free.
    std::unique_ptr<char, TextFree> address(dbus_server_get_address(pair->server_.get()));
    // The connect finishes against the listening socket's queue, so it does not need the accept
    // that this same thread performs only afterwards.
    pair->sender_.reset(dbus_connection_open_private(address.get(), error.get()));
    if (!pair->sender_) {
        std::fprintf(stderr, "dbus_connection_open_private: %s\n", error.message());
        return nullptr;
    }

    const auto deadline = Clock::now() + kLimit;
    while (!pair->served_) {
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "DbusPeerPair: the connection was not accepted\n");
            return nullptr;
        }
        // A copy: handling a watch may add or remove watches.
        std::vector<DBusWatch*> watches = pair->server_watches_;
        for (DBusWatch* watch : watches) {
            if (!dbus_watch_get_enabled(watch)) continue;
            pollfd fd{dbus_watch_get_unix_fd(watch), POLLIN, 0};
            if (poll(&fd, 1, 10) > 0) dbus_watch_handle(watch, DBUS_WATCH_READABLE);
        }
    }
    // Each side of the handshake waits for bytes from the other, so both are driven in turn, for
    // at most 10 ms each. Reading and writing does not dispatch, so no handler runs here.
    while (!dbus_connection_get_is_authenticated(pair->sender_.get()) ||
           !dbus_connection_get_is_authenticated(pair->served_.get())) {
        if (Clock::now() >= deadline || !is_connected(pair->sender_.get()) ||
            !is_connected(pair->served_.get())) {
            std::fprintf(stderr, "DbusPeerPair: the connections did not authenticate\n");
            return nullptr;
        }
        dbus_connection_read_write(pair->sender_.get(), 10);
        dbus_connection_read_write(pair->served_.get(), 10);
    }
    return pair;
}

DbusPeerPair::~DbusPeerPair() {
    // The connections go before the server that accepted one of them.
    sender_.reset();
    served_.reset();
    // Disconnecting the server calls `remove`, which edits server_watches_. That vector is
    // declared after server_ and would already be destroyed if this were left to the members' own
    // destruction.
    server_.reset();
}

std::vector<MessagePtr> DbusPeerPair::exchange(DBusMessage* message,
                                               const std::function<void()>& serve_once,
                                               bool* complete) {
    *complete = false;
    std::vector<MessagePtr> received;
    // libdbus answers the peer interface's Ping on every connection itself, in turn with the
    // other messages: its reply closes the exchange.
    MessagePtr end(dbus_message_new_method_call(nullptr, "/", DBUS_INTERFACE_PEER, "Ping"));
    dbus_uint32_t end_serial = 0;
    // The order matters: the served side takes messages in the order sent, so the Ping's reply
    // tells that `message` has been dispatched before it.
    if (!end || !dbus_connection_send(sender(), message, nullptr) ||
        !dbus_connection_send(sender(), end.get(), &end_serial)) {
        return received;
    }
    dbus_connection_flush(sender());

    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline && is_connected(sender()) && is_connected(served())) {
        serve_once();
        dbus_connection_read_write(sender(), 0);
        // Popping takes replies straight from the queue, past any handler on the sender side, and
        // passes their reference to MessagePtr.
        while (DBusMessage* raw = dbus_connection_pop_message(sender())) {
            MessagePtr reply(raw);
            // A message that answers nothing has reply serial 0, which is never a serial libdbus
            // assigns, so signals from the served side are not mistaken for the end.
            if (dbus_message_get_reply_serial(reply.get()) == end_serial) {
                *complete = true;
                return received;
            }
            received.push_back(std::move(reply));
        }
    }
    // Replies gathered before a timeout or a disconnect are dropped, so that an incomplete
    // exchange is always empty.
    received.clear();
    return received;
}

}  // namespace addons::testing
