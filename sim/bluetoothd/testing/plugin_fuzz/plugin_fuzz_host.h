#pragma once
// The world of a plug-in fuzz target: a private bus (a real dbus-daemon), the daemon stand-in
// embedded in the fuzzing process with the plug-ins of one directory loaded, and a few client
// connections of the same process that call the plug-in's methods and answer its calls back. It
// lives for the whole process: a plug-in keeps state from load to unload that nothing else
// resets (vexa's registration, certification's quirks and handles), so the targets check that
// state between inputs instead of starting afresh.
//
// The plug-ins stay mapped until the process ends, even after the daemon closed them: libFuzzer
// reads the coverage counters of every module it has seen after each input and at exit.
//
// Threads: everything runs on the fuzzing thread, except inside serve_clients_while(), where
// a helper thread dispatches the clients (and only the clients) so that a plug-in callback that
// blocks the daemon's loop on a call to a client gets its answer.
#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "dbus_handles.h"
#include "embedded_daemon.h"
#include "private_bus.h"

namespace addons::plugin_fuzz {

// One local client of the bus on a private connection of its own.
class FuzzClient {
public:
    static std::unique_ptr<FuzzClient> connect(const std::string& address);
    ~FuzzClient();
    FuzzClient(const FuzzClient&) = delete;
    FuzzClient& operator=(const FuzzClient&) = delete;

    DBusConnection* get() const { return connection_.get(); }
    const std::string& name() const { return name_; }
    int fd() const;

    // Answers the method calls the client receives: the reply to send, or null to let libdbus
    // refuse the call (unknown method). Without an answer every call is refused so.
    using Answer = std::function<MessagePtr(DBusMessage* call)>;
    void set_answer(Answer answer) { answer_ = std::move(answer); }

    // Every method call and signal received (replies to the client's own calls excepted), in
    // order, since the last take.
    std::vector<MessagePtr> take_received();

    // Reads what arrived and dispatches it, without waiting.
    void pump();

private:
    explicit FuzzClient(PrivateConnectionPtr connection);
    static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data);

    PrivateConnectionPtr connection_;
    std::string name_;
    Answer answer_;
    std::vector<MessagePtr> received_;
};

class FuzzHost {
public:
    // The bus, the daemon with the plug-ins of `plugin_dir` and `clients` client connections;
    // null (after a line on standard error) when any of it fails.
    static std::unique_ptr<FuzzHost> start(const std::string& plugin_dir, size_t clients);
    // The daemon ends first (plug-in exits, adapters removed), then the clients and the bus.
    ~FuzzHost();
    FuzzHost(const FuzzHost&) = delete;
    FuzzHost& operator=(const FuzzHost&) = delete;

    bluetoothd::EmbeddedDaemon& embedded() { return *embedded_; }
    bluetoothd::Daemon& daemon() { return embedded_->daemon(); }
    FuzzClient& client(size_t index) { return *clients_.at(index); }
    size_t clients() const { return clients_.size(); }
    // The daemon's unique bus name.
    const std::string& daemon_name() const { return daemon_name_; }

    // Sends a method call from `from` and runs the daemon and the clients until its reply is
    // back: the reply, or null when none came within a generous bound (a hang).
    MessagePtr call(FuzzClient& from, DBusMessage* message);
    // The same, but `between` runs right after the daemon's dispatch of the call, on the same
    // turn of its loop, before its timers (what the call queued for a later turn is pending).
    MessagePtr call_then(FuzzClient& from, DBusMessage* message,
                         const std::function<void()>& between);
    // Sends a message that gets no reply (a signal, a call that asks for none) from `from`, and
    // runs until the daemon has handled it.
    bool send(FuzzClient& from, DBusMessage* message);
    // Runs until the work the daemon set off has been done: its signals to itself handled, what
    // its timers had due run, and everything it sent to the clients received by them. False
    // when that took beyond the bound.
    bool settle();

    // Runs `work` on this thread while a helper thread dispatches the clients.
    void serve_clients_while(const std::function<void()>& work);

private:
    FuzzHost() = default;
    // Runs the daemon and the clients until the pending call completes; its reply or null.
    MessagePtr await(DBusPendingCall* pending);
    // A Ping from `from` to `to`, to know that what `from` sent earlier reached `to` and what
    // `to` sent `from` earlier arrived.
    bool barrier(DBusConnection* from, const std::string& to);
    void pump_all();

    std::unique_ptr<sim::PrivateBus> bus_;
    std::unique_ptr<bluetoothd::EmbeddedDaemon> embedded_;
    std::vector<std::unique_ptr<FuzzClient>> clients_;
    std::vector<void*> pinned_;  // our own references to the plug-ins: never closed
    std::string daemon_name_;
};

}  // namespace addons::plugin_fuzz
