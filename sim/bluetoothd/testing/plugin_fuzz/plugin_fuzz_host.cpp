/*
 * Runs a private bus, the daemon with its plug-ins, and a few clients in one process, and moves
 * messages between them until a given exchange is over. Daemon and clients normally share the
 * calling thread, so nothing may simply block for a reply: await pumps all of them in turn until
 * the pending call completes or a time limit passes. call, call_then and barrier are built on
 * await, and send and settle on barrier, which uses a Ping to prove that earlier messages were
 * dispatched. serve_clients_while is the exception, pumping the clients on a second thread while
 * the caller's work runs.
 */
#include "plugin_fuzz_host.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace addons::plugin_fuzz {

namespace {

using Clock = std::chrono::steady_clock;

// Every exchange of a fuzz input is a few round trips on a local bus: one that has not finished
// in this long hangs.
constexpr auto kExchangeLimit = std::chrono::seconds(20);
// The longest single wait for a descriptor, so that the daemon's timers run on time.
constexpr int kPollMs = 1;
// Longer than kExchangeLimit, so in call and barrier await gives up first and returns null, rather
// than passing on a timeout error made by libdbus as if it were a reply.
constexpr int kCallTimeoutMs = 25000;
// Rounds of the daemon's own barrier in settle(): a signal it sent itself, a timer that its
// handler set, what that timer's work sent.
constexpr int kSettleRounds = 2;

constexpr char kPeerInterface[] = "org.freedesktop.DBus.Peer";

}  // namespace

// ---- FuzzClient ----------------------------------------------------------------------------

std::unique_ptr<FuzzClient> FuzzClient::connect(const std::string& address) {
    ScopedError error;
    // A private connection gives each client its own unique name on the bus, although they all
    // live in one process.
    PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection || !dbus_bus_register(connection.get(), error.get())) {
        std::fprintf(stderr, "fuzz client: cannot connect to %s: %s\n", address.c_str(),
                     error.message());
        return nullptr;
    }
    // With this off, libdbus does not end the process when the bus goes away; calls fail and are
    // reported instead.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    std::unique_ptr<FuzzClient> client(new FuzzClient(std::move(connection)));
    // The filter keeps a raw pointer to the client, so the object must stay at one address for as
    // long as the filter is installed.
    if (!dbus_connection_add_filter(client->get(), &FuzzClient::on_message, client.get(),
                                    nullptr)) {
        return nullptr;
    }
    return client;
}

// The connection must already be registered, since it has no unique name before that, and name_
// can be read only once connection_ holds it.
FuzzClient::FuzzClient(PrivateConnectionPtr connection)
    : connection_(std::move(connection)), name_(dbus_bus_get_unique_name(connection_.get())) {}

FuzzClient::~FuzzClient() {
    // Removal needs the same function and data pair that connect added; afterwards libdbus can no
    // longer call into the dying object.
    dbus_connection_remove_filter(connection_.get(), &FuzzClient::on_message, this);
}

int FuzzClient::fd() const {
    // Stays -1 if the connection has no descriptor, and poll skips negative descriptors.
    int fd = -1;
    dbus_connection_get_unix_fd(connection_.get(), &fd);
    return fd;
}

std::vector<MessagePtr> FuzzClient::take_received() {
    std::vector<MessagePtr> taken;
    // The swap leaves received_ empty, so each message is handed out once.
    taken.swap(received_);
    return taken;
}

void FuzzClient::pump() {
    // A timeout of 0 makes this take only what is there now. The loop then dispatches all that was
    // read, running on_message for it, and also ends when libdbus is short of memory.
    dbus_connection_read_write(connection_.get(), 0);
    while (dbus_connection_dispatch(connection_.get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

DBusHandlerResult FuzzClient::on_message(DBusConnection* connection, DBusMessage* message,
                                         void* data) {
    auto* client = static_cast<FuzzClient*>(data);
    const int type = dbus_message_get_type(message);
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL && type != DBUS_MESSAGE_TYPE_SIGNAL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The filter does not own the message, so keeping it past the dispatch needs a reference.
    // Calls are recorded before they are answered, including those that get no answer from
    // answer_.
    client->received_.emplace_back(dbus_message_ref(message));
    if (type != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // libdbus answers the peer interface itself.
    if (dbus_message_has_interface(message, kPeerInterface)) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    MessagePtr reply = client->answer_ ? client->answer_(message) : nullptr;
    // Without an answer libdbus goes on with its own handling and replies to the call with an
    // unknown-method error.
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_connection_send(connection, reply.get(), nullptr);
    dbus_connection_flush(connection);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// ---- FuzzHost ------------------------------------------------------------------------------

std::unique_ptr<FuzzHost> FuzzHost::start(const std::string& plugin_dir, size_t clients) {
    // Each step needs the one before: the bus, then the libraries, the daemon, its plug-ins, and
    // the clients last. On a failure null is returned and the destructor takes down whatever was
    // already started.
    std::unique_ptr<FuzzHost> host(new FuzzHost());
    host->bus_ = sim::PrivateBus::start();
    if (!host->bus_) {
        std::fprintf(stderr, "fuzz host: no bus\n");
        return nullptr;
    }
    // A listing that fails, at the start or part-way, stops the host: a world without its
    // plug-ins would fuzz nothing and still pass.
    std::error_code error;
    std::vector<std::string> files;
    for (std::filesystem::directory_iterator it(plugin_dir, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".so") files.push_back(it->path().string());
    }
    if (error) {
        std::fprintf(stderr, "fuzz host: cannot read %s: %s\n", plugin_dir.c_str(),
                     error.message().c_str());
        return nullptr;
    }
    // Directory order is unspecified; sorting makes the order of loading the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of an input. The
        // handle kept in pinned_ holds a reference of its own, so a library stays mapped even
        // after another holder closes it.
        void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "fuzz host: cannot load %s: %s\n", file.c_str(), dlerror());
            return nullptr;
        }
        host->pinned_.push_back(handle);
    }
    host->embedded_ = bluetoothd::EmbeddedDaemon::start(bluetoothd::DaemonOptions{});
    if (!host->embedded_) return nullptr;
    host->daemon_name_ = dbus_bus_get_unique_name(host->embedded_->connection());
    if (!host->embedded_->load_plugins(plugin_dir)) {
        std::fprintf(stderr, "fuzz host: the plug-ins of %s did not all load\n",
                     plugin_dir.c_str());
        return nullptr;
    }
    for (size_t i = 0; i < clients; ++i) {
        auto client = FuzzClient::connect(host->bus_->address());
        if (!client) return nullptr;
        host->clients_.push_back(std::move(client));
    }
    return host;
}

FuzzHost::~FuzzHost() {
    // The daemon goes first, while the bus and the clients still exist for whatever it sends on
    // its way out; the bus goes last, after its last connection.
    embedded_.reset();
    clients_.clear();
    bus_.reset();
}

void FuzzHost::pump_all() {
    // A zero limit runs only what is due now. A round trip takes several passes, which the loop in
    // await supplies.
    embedded_->run_until(nullptr, std::chrono::milliseconds(0));
    for (auto& client : clients_) client->pump();
}

MessagePtr FuzzHost::await(DBusPendingCall* raw) {
    // Takes over the caller's reference, so the pending call is released on both ways out.
    PendingCallPtr pending(raw);
    const auto deadline = Clock::now() + kExchangeLimit;
    std::vector<pollfd> fds;
    int fd = -1;
    if (dbus_connection_get_unix_fd(embedded_->connection(), &fd)) fds.push_back({fd, POLLIN, 0});
    for (const auto& client : clients_) fds.push_back({client->fd(), POLLIN, 0});
    for (;;) {
        pump_all();
        // Tested after pumping and before the deadline, so a reply that came in with the last pass
        // still counts. An error reply is a reply too: null means only that none came.
        if (dbus_pending_call_get_completed(pending.get())) {
            return MessagePtr(dbus_pending_call_steal_reply(pending.get()));
        }
        if (Clock::now() > deadline) {
            dbus_pending_call_cancel(pending.get());
            return nullptr;
        }
        // The result does not matter: poll only shortens the wait, and the next pass looks at
        // every connection anyway.
        poll(fds.data(), fds.size(), kPollMs);
    }
}

MessagePtr FuzzHost::call(FuzzClient& from, DBusMessage* message) {
    DBusPendingCall* pending = nullptr;
    // libdbus reports success but leaves `pending` null when the connection is closed, so both
    // have to be checked.
    if (!dbus_connection_send_with_reply(from.get(), message, &pending, kCallTimeoutMs) ||
        !pending) {
        std::fprintf(
            stderr, "fuzz host: cannot call from %s: %s\n", from.name().c_str(),
            dbus_connection_get_is_connected(from.get()) ? "out of memory" : "disconnected");
        return nullptr;
    }
    dbus_connection_flush(from.get());
    MessagePtr reply = await(pending);
    if (!reply) {
        // What the bus says now, for the report.
        MessagePtr probe(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "GetId"));
        ScopedError error;
        // Blocking works here because the bus answers GetId itself; a call to the daemon would
        // wait for this very thread.
        MessagePtr answer(
            dbus_connection_send_with_reply_and_block(from.get(), probe.get(), 1000, error.get()));
        std::fprintf(stderr,
                     "fuzz host: no reply to serial %u within the bound (connected %d, bus %s)\n",
                     dbus_message_get_serial(message), dbus_connection_get_is_connected(from.get()),
                     answer ? "answers" : error.message());
    }
    return reply;
}

MessagePtr FuzzHost::call_then(FuzzClient& from, DBusMessage* message,
                               const std::function<void()>& between) {
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(from.get(), message, &pending, kCallTimeoutMs) ||
        !pending) {
        return nullptr;
    }
    dbus_connection_flush(from.get());
    // The serial is set by the send, so it can be read only from here on.
    const dbus_uint32_t serial = dbus_message_get_serial(message);
    DBusConnection* daemon = embedded_->connection();
    const auto deadline = Clock::now() + kExchangeLimit;
    // The daemon's messages one at a time, as its loop dispatches them, but without the loop's
    // timers, until the call has been dispatched.
    for (bool dispatched = false; !dispatched;) {
        if (Clock::now() > deadline) {
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            std::fprintf(stderr, "fuzz host: the call was not dispatched within the bound\n");
            return nullptr;
        }
        dbus_connection_read_write(daemon, kPollMs);
        while (!dispatched &&
               dbus_connection_get_dispatch_status(daemon) == DBUS_DISPATCH_DATA_REMAINS) {
            // Borrowing looks at the head of the queue without taking it off. The message must be
            // given back before the dispatch below, which then handles that same one.
            DBusMessage* next = dbus_connection_borrow_message(daemon);
            const char* sender = next ? dbus_message_get_sender(next) : nullptr;
            // Serials count per connection, so two clients can both send serial 7; only together
            // with the sender does it identify the call.
            dispatched =
                next && dbus_message_get_serial(next) == serial && sender && from.name() == sender;
            if (next) dbus_connection_return_message(daemon, next);
            dbus_connection_dispatch(daemon);
        }
    }
    // The call's handler has returned, but neither a timer nor a later message has run since, and
    // the clients have not been pumped. For a reply that is sent later, `between` therefore runs
    // before it exists.
    between();
    // From here await owns the pending call and starts a time limit of its own.
    return await(pending);
}

bool FuzzHost::barrier(DBusConnection* from, const std::string& to) {
    // libdbus answers this interface while the receiver dispatches, in queue order, so no daemon
    // or plug-in code has to know about the Ping.
    MessagePtr ping(dbus_message_new_method_call(to.c_str(), "/", kPeerInterface, "Ping"));
    DBusPendingCall* pending = nullptr;
    if (!ping || !dbus_connection_send_with_reply(from, ping.get(), &pending, kCallTimeoutMs) ||
        !pending) {
        std::fprintf(stderr, "fuzz host: cannot ping %s: %s\n", to.c_str(),
                     dbus_connection_get_is_connected(from) ? "out of memory" : "disconnected");
        return false;
    }
    dbus_connection_flush(from);
    if (!await(pending)) {
        std::fprintf(stderr,
                     "fuzz host: %s did not answer a ping (daemon connected %d, dispatch %d, "
                     "outgoing %d)\n",
                     to.c_str(), dbus_connection_get_is_connected(embedded_->connection()),
                     dbus_connection_get_dispatch_status(embedded_->connection()),
                     dbus_connection_has_messages_to_send(embedded_->connection()));
        return false;
    }
    return true;
}

bool FuzzHost::send(FuzzClient& from, DBusMessage* message) {
    if (!dbus_connection_send(from.get(), message, nullptr)) return false;
    dbus_connection_flush(from.get());
    // Messages from one sender reach the daemon in order: once the Ping is answered, the
    // message before it has been dispatched.
    return barrier(from.get(), daemon_name_);
}

bool FuzzHost::settle() {
    for (int round = 0; round < kSettleRounds; ++round) {
        // The daemon pings itself through the bus, so the Ping queues behind signals it sent
        // itself earlier, and each wait also runs its loop.
        if (!barrier(embedded_->connection(), daemon_name_)) return false;
    }
    for (auto& client : clients_) {
        // Comes after the daemon's rounds, because those may send more to the clients. The answer
        // follows the daemon's earlier messages to that client, so these are in received_ once it
        // arrives.
        if (!barrier(client->get(), daemon_name_)) return false;
    }
    return true;
}

void FuzzHost::serve_clients_while(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::vector<pollfd> fds;
    for (const auto& client : clients_) fds.push_back({client->fd(), POLLIN, 0});
    // The thread gets its own copy of the descriptors, as poll writes to them. Until the join it
    // alone may use the clients: received_ has no lock, so `work` must not touch it, and answer_
    // runs on this thread.
    std::thread server([this, &done, fds]() mutable {
        while (!done.load()) {
            for (auto& client : clients_) client->pump();
            poll(fds.data(), fds.size(), 1);
        }
        // One more pass picks up what arrived between the last pump and the end of `work`.
        for (auto& client : clients_) client->pump();
    });
    work();
    done.store(true);
    server.join();
}

}  // namespace addons::plugin_fuzz
