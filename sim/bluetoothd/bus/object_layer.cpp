/*
 * Serves D-Bus method calls from a map of paths, interfaces and method tables, and sends signals,
 * deferred replies and outgoing calls on the same borrowed connection. libdbus hands an incoming
 * message first to on_filter, which turns the bus's NameOwnerChanged signals into watch callbacks,
 * and then to on_object_message, which passes it to dispatch. Dispatch finds the handler in
 * objects_, checks the signature and sends what the handler returns, unless that is null. Handlers
 * and watch callbacks can re-enter the layer and change its maps, so their functions are copied
 * before they run.
 */
#include "object_layer.h"

#include <set>
#include <sstream>

namespace addons::bluetoothd {

namespace {
constexpr const char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr const char kBusName[] = "org.freedesktop.DBus";

// Sending only queues the message, with a reference of libdbus's own, so the caller still releases
// its own. The flush blocks until the queue is written and does not wait for the main loop to do
// it.
void send_and_flush(DBusConnection* connection, DBusMessage* message) {
    dbus_connection_send(connection, message, nullptr);
    dbus_connection_flush(connection);
}
}  // namespace

MessagePtr error_reply(DBusMessage* call, const std::string& name, const std::string& text) {
    return MessagePtr(dbus_message_new_error(call, name.c_str(), text.c_str()));
}

MessagePtr invalid_arguments(DBusMessage* call) {
    return error_reply(call, "org.bluez.Error.InvalidArguments",
                       "Invalid arguments in method call");
}

ObjectLayer::ObjectLayer(DBusConnection* connection) : connection_(connection) {
    static const DBusObjectPathVTable vtable = {
        nullptr, &ObjectLayer::on_object_message, nullptr, nullptr, nullptr, nullptr};
    // One fallback on "/" sees every path, so that objects are plain map entries.
    dbus_connection_register_fallback(connection_, "/", &vtable, this);
    // Filters run before object handlers and see replies and signals too, so on_filter has to let
    // through whatever it does not want.
    dbus_connection_add_filter(connection_, &ObjectLayer::on_filter, this, nullptr);
}

ObjectLayer::~ObjectLayer() {
    for (const auto& entry : watches_) {
        dbus_bus_remove_match(connection_, match_rule(entry.second.name).c_str(), nullptr);
    }
    dbus_connection_remove_filter(connection_, &ObjectLayer::on_filter, this);
    dbus_connection_unregister_object_path(connection_, "/");
}

bool ObjectLayer::add_interface(const std::string& path, InterfaceTable interface) {
    // The path is checked before operator[] below, which would otherwise leave an empty object
    // behind for a bad path.
    if (!dbus_validate_path(path.c_str(), nullptr)) return false;
    auto& object = objects_[path];
    // The map node builds its key before its value, so the name is copied before the table is
    // moved from. A name already on the path keeps its old table and the result is false.
    return object.emplace(interface.name, std::move(interface)).second;
}

bool ObjectLayer::remove_interface(const std::string& path, const std::string& interface) {
    auto it = objects_.find(path);
    if (it == objects_.end() || it->second.erase(interface) == 0) return false;
    // An object exists only while it carries an interface. An empty entry left here would make
    // has_object stay true and turn "No such object" answers into "No method" ones.
    if (it->second.empty()) objects_.erase(it);
    return true;
}

// The pointer leads into the map and stays good while other interfaces come and go, but not after
// this interface is removed.
const InterfaceTable* ObjectLayer::find_interface(const std::string& path,
                                                  const std::string& interface) const {
    auto object = objects_.find(path);
    if (object == objects_.end()) return nullptr;
    auto it = object->second.find(interface);
    return it == object->second.end() ? nullptr : &it->second;
}

bool ObjectLayer::emit_signal(const std::string& path, const std::string& interface,
                              const std::string& name,
                              const std::function<void(DBusMessage*)>& append) {
    MessagePtr signal(dbus_message_new_signal(path.c_str(), interface.c_str(), name.c_str()));
    if (!signal) return false;
    // An empty std::function throws when called, so a signal without arguments skips this step.
    if (append) append(signal.get());
    send_and_flush(connection_, signal.get());
    return true;
}

void ObjectLayer::send(DBusMessage* message) {
    send_and_flush(connection_, message);
}

void ObjectLayer::call(DBusMessage* message, int timeout_ms, ReplyCallback done) {
    DBusPendingCall* raw = nullptr;
    // On a closed connection libdbus can return true and still leave the pending call null, so
    // both results are tested.
    if (!dbus_connection_send_with_reply(connection_, message, &raw, timeout_ms) || !raw) {
        MessagePtr error(
            dbus_message_new_error(message, DBUS_ERROR_DISCONNECTED, "The call could not be sent"));
        done(error.get());
        return;
    }
    sim::PendingCallPtr pending(raw);
    // The C interface carries just a void pointer, so the callback moves to the heap. Once the
    // notification is set, free_callback deletes it when libdbus drops the data.
    auto* callback = new ReplyCallback(std::move(done));
    auto notify = [](DBusPendingCall* p, void* data) {
        // Stealing makes this function the owner of the reply, which is released after the
        // callback returns. A callback that wants to keep the message must take its own reference.
        MessagePtr reply(dbus_pending_call_steal_reply(p));
        (*static_cast<ReplyCallback*>(data))(reply.get());
    };
    auto free_callback = [](void* data) { delete static_cast<ReplyCallback*>(data); };
    if (!dbus_pending_call_set_notify(raw, notify, callback, free_callback)) {
        delete callback;
        dbus_pending_call_cancel(raw);
        return;
    }
    dbus_connection_flush(connection_);
}

// Adding and removing must use the same text, as the bus finds the rule to remove by comparing it.
// The arg0 part limits the signals to one name: for ":1.5" the rule ends in arg0=':1.5'.
std::string ObjectLayer::match_rule(const std::string& name) {
    return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
           "member='NameOwnerChanged',arg0='" +
           name + "'";
}

ObjectLayer::WatchId ObjectLayer::watch_name_vanished(const std::string& name,
                                                      std::function<void()> gone) {
    WatchId id = next_watch_++;
    // Each watch adds a rule of its own, even for a name already watched, so removing one watch
    // leaves the others' rules in place.
    dbus_bus_add_match(connection_, match_rule(name).c_str(), nullptr);
    watches_[id] = Watch{name, std::move(gone)};
    return id;
}

void ObjectLayer::remove_watch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    // The rule is built from the stored name, so this has to come before the erase.
    dbus_bus_remove_match(connection_, match_rule(it->second.name).c_str(), nullptr);
    watches_.erase(it);
}

DBusHandlerResult ObjectLayer::on_filter(DBusConnection*, DBusMessage* message, void* data) {
    auto* layer = static_cast<ObjectLayer*>(data);
    if (!dbus_message_is_signal(message, kBusName, "NameOwnerChanged")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char* sender = dbus_message_get_sender(message);
    // Another client can emit a signal with the same interface and member; only the one sent by
    // the bus itself counts.
    if (!sender || std::string(sender) != kBusName) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    // The arguments are the name, its old owner and its new owner. (":1.7", ":1.7", "") means the
    // name vanished and goes on; a name gained or handed to another owner has a new owner and
    // stops here.
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                               &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
        *new_owner != '\0') {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // Callbacks may add or remove watches: collect the ids first, look each up again.
    std::vector<WatchId> ids;
    for (const auto& entry : layer->watches_) {
        if (entry.second.name == name) ids.push_back(entry.first);
    }
    for (WatchId id : ids) {
        auto it = layer->watches_.find(id);
        if (it == layer->watches_.end()) continue;
        // The callback may remove its own watch, which would destroy the stored function while it
        // runs, so a copy is called.
        auto gone = it->second.gone;
        gone();
    }
    // The signal is not claimed even after callbacks ran, so that other filters on the connection
    // see it too.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult ObjectLayer::on_object_message(DBusConnection*, DBusMessage* message,
                                                 void* data) {
    return static_cast<ObjectLayer*>(data)->dispatch(message);
}

// Checks go from object to method to signature, and the first that fails decides the error.
DBusHandlerResult ObjectLayer::dispatch(DBusMessage* message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    std::string path = dbus_message_get_path(message);
    // D-Bus allows a call without an interface. The member is then looked for in the object's
    // interfaces in name order, and the first one that has it is used.
    const char* interface = dbus_message_get_interface(message);
    std::string member = dbus_message_get_member(message);
    MessagePtr reply;

    // Answered ahead of the object lookup, so that paths without an object, such as "/" or the
    // parents of an object, can be walked down to the real ones.
    if (dbus_message_is_method_call(message, kIntrospectable, "Introspect")) {
        reply = introspect(message, path);
    } else {
        auto object = objects_.find(path);
        const MethodEntry* method = nullptr;
        if (object != objects_.end()) {
            for (const auto& [name, table] : object->second) {
                if (interface && name != interface) continue;
                for (const auto& m : table.methods) {
                    if (m.name == member) method = &m;
                }
                if (method) break;
            }
        }
        if (object == objects_.end()) {
            reply = error_reply(message, DBUS_ERROR_UNKNOWN_OBJECT, "No such object " + path);
        } else if (!method) {
            reply = error_reply(message, DBUS_ERROR_UNKNOWN_METHOD,
                                "No method " + member + " on " + path);
        } else if (method->in_signature != dbus_message_get_signature(message)) {
            reply = invalid_arguments(message);
        } else {
            // The handler may change the object table (removing an adapter removes its path):
            // keep the handler alive for the call.
            MethodHandler handler = method->handler;
            reply = handler(message);
            // Claiming the call without a reply keeps libdbus from answering it with an error of
            // its own.
            if (!reply) return DBUS_HANDLER_RESULT_HANDLED;  // replied later
        }
    }
    if (reply) send_and_flush(connection_, reply.get());
    // Reply is null here only if it could not be allocated; NEED_MEMORY asks libdbus to dispatch
    // the message again later.
    return reply ? DBUS_HANDLER_RESULT_HANDLED : DBUS_HANDLER_RESULT_NEED_MEMORY;
}

MessagePtr ObjectLayer::introspect(DBusMessage* call, const std::string& path) const {
    std::ostringstream xml;
    xml << DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE << "<node>\n";
    auto object = objects_.find(path);
    if (object != objects_.end()) {
        xml << "  <interface name=\"" << kIntrospectable << "\">\n"
            << "    <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
            << "  </interface>\n";
        for (const auto& [name, table] : object->second) {
            xml << "  <interface name=\"" << name << "\">\n";
            // Splits a signature into its complete types and writes one arg for each: "sssas"
            // gives s, s, s and as. Signals pass a null direction, since their arguments only go
            // out.
            auto args = [&](const std::string& signature, const char* direction) {
                DBusSignatureIter iter;
                // An empty signature has no first type for the do loop to read.
                if (signature.empty()) return;
                dbus_signature_iter_init(&iter, signature.c_str());
                do {
                    char* type = dbus_signature_iter_get_signature(&iter);
                    xml << "<arg type=\"" << type << "\"";
                    if (direction) xml << " direction=\"" << direction << "\"";
                    xml << "/>";
                    dbus_free(type);
                } while (dbus_signature_iter_next(&iter));
            };
            for (const auto& m : table.methods) {
                xml << "    <method name=\"" << m.name << "\">";
                args(m.in_signature, "in");
                args(m.out_signature, "out");
                xml << "</method>\n";
            }
            for (const auto& s : table.signals) {
                xml << "    <signal name=\"" << s.name << "\">";
                args(s.signature, nullptr);
                xml << "</signal>\n";
            }
            xml << "  </interface>\n";
        }
    }
    // Child nodes: the next path element of every object below this one.
    std::string prefix = path == "/" ? "/" : path + "/";
    std::set<std::string> children;
    for (const auto& entry : objects_) {
        if (entry.first.size() > prefix.size() &&
            entry.first.compare(0, prefix.size(), prefix) == 0) {
            std::string rest = entry.first.substr(prefix.size());
            // For path "/a" and object "/a/b/c", rest is "b/c" and the child is "b". Without a
            // further slash, find gives npos and the whole rest is taken. The set merges objects
            // that share this element.
            children.insert(rest.substr(0, rest.find('/')));
        }
    }
    for (const auto& child : children) xml << "  <node name=\"" << child << "\"/>\n";
    xml << "</node>\n";
    MessagePtr reply(dbus_message_new_method_return(call));
    std::string text = xml.str();
    const char* p = text.c_str();
    if (reply) dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    return reply;
}

}  // namespace addons::bluetoothd
