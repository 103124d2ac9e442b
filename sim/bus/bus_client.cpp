/*
 * Runs a libdbus connection from a single thread, without a main loop. Calls are sent
 * asynchronously and then waited for in dispatch_until, which also delivers incoming calls to the
 * handlers registered by serve. That lets a test call a peer which calls back into the test's own
 * objects before it answers. Outside such a wait no handler runs.
 */
#include "bus_client.h"

#include <cstdint>
#include <cstdio>

namespace addons::sim {

using Clock = std::chrono::steady_clock;

std::unique_ptr<BusClient> BusClient::connect(const std::string& address) {
    ScopedError error;
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), error.get());
    if (!connection) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", address.c_str(), error.message());
        return nullptr;
    }
    // The client owns the connection from here on, so the early return below releases it as well.
    std::unique_ptr<BusClient> client(new BusClient(connection));
    // Keeps libdbus from ending the test process when the bus goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    if (!dbus_bus_register(connection, error.get())) {
        std::fprintf(stderr, "cannot register with the bus: %s\n", error.message());
        return nullptr;
    }
    return client;
}

BusClient::~BusClient() {
    // libdbus holds pointers into `handlers_`, so the paths are unregistered while both the map
    // and the connection still exist.
    for (const auto& entry : handlers_) {
        dbus_connection_unregister_object_path(connection_.get(), entry.first.c_str());
    }
}

std::string BusClient::unique_name() const {
    const char* name = dbus_bus_get_unique_name(connection_.get());
    return name ? name : "";
}

BusClient::Reply BusClient::call(DBusMessage* call, std::chrono::milliseconds limit) {
    Reply result;
    DBusPendingCall* raw = nullptr;
    // libdbus gets no time limit of its own; `limit` is enforced by dispatch_until alone. On a
    // closed connection the send can succeed and yet give no pending call, hence the test of
    // `raw`.
    if (!dbus_connection_send_with_reply(connection_.get(), call, &raw, DBUS_TIMEOUT_INFINITE) ||
        !raw) {
        result.error_name = "not sent";
        return result;
    }
    PendingCallPtr pending(raw);
    bool done = dispatch_until([&] { return dbus_pending_call_get_completed(raw) != 0; }, limit);
    if (!done) {
        dbus_pending_call_cancel(raw);
        result.error_name = "timeout";
        return result;
    }
    result.message.reset(dbus_pending_call_steal_reply(raw));
    if (result.message && dbus_message_get_type(result.message.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        result.error_name = dbus_message_get_error_name(result.message.get());
        const char* text = nullptr;
        // The text is optional: if the error does not start with a string, `error_message` stays
        // empty.
        if (dbus_message_get_args(result.message.get(), nullptr, DBUS_TYPE_STRING, &text,
                                  DBUS_TYPE_INVALID)) {
            result.error_message = text;
        }
    }
    return result;
}

void BusClient::send(DBusMessage* message) {
    dbus_connection_send(connection_.get(), message, nullptr);
    dbus_connection_flush(connection_.get());
}

bool BusClient::dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        // Waits in slices of at most 50 ms, so that `done` is checked again even when no message
        // arrives. On an idle bus a limit of 120 ms becomes waits of about 50, 50 and 20 ms.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        if (!dbus_connection_read_write_dispatch(connection_.get(),
                                                 static_cast<int>(std::min<int64_t>(left, 50)))) {
            break;
        }
    }
    // Asked once more, so a condition met by the last dispatch still counts.
    return done();
}

DBusHandlerResult BusClient::on_message(DBusConnection* connection, DBusMessage* message,
                                        void* data) {
    auto* handler = static_cast<Handler*>(data);
    std::optional<MessagePtr> reply = (*handler)(message);
    if (!reply) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (*reply) dbus_connection_send(connection, reply->get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
}

bool BusClient::serve(const std::string& path, Handler handler) {
    // Map nodes do not move when others are added, so the handler's address can be given to
    // libdbus as user data. A path already served is refused and keeps its first handler.
    auto [it, inserted] = handlers_.emplace(path, std::move(handler));
    if (!inserted) return false;
    static const DBusObjectPathVTable vtable = {
        nullptr, &BusClient::on_message, nullptr, nullptr, nullptr, nullptr};
    return dbus_connection_register_object_path(connection_.get(), path.c_str(), &vtable,
                                                &it->second) != 0;
}

bool BusClient::request_name(const std::string& name, bool queue) {
    ScopedError error;
    int r = dbus_bus_request_name(connection_.get(), name.c_str(),
                                  queue ? 0 : DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    // While the client waits in line the bus gives a different answer, so this returns false even
    // though the name may become its own later.
    return r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

MessagePtr MethodCall(const char* destination, const char* path, const char* interface,
                      const char* member) {
    return MessagePtr(dbus_message_new_method_call(destination, path, interface, member));
}

// Looks at the first argument only, without checking the message type, so an error reply gives its
// text.
std::string ReplyString(DBusMessage* reply) {
    if (!reply) return "";
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply, &iter)) return "";
    int type = dbus_message_iter_get_arg_type(&iter);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return "";
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return text;
}

}  // namespace addons::sim
