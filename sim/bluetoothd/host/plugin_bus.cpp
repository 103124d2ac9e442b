#include "plugin_bus.h"

#include <cstring>
#include <utility>

#include "dbus_ptr.h"
#include "log.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {

namespace {

constexpr const char kBusDaemon[] = "org.freedesktop.DBus";

std::string owner_rule(const std::string& name) {
    return std::string("type='signal',sender='") + kBusDaemon + "',interface='" + kBusDaemon +
           "',member='NameOwnerChanged',arg0='" + name + "'";
}

const char* printable(const char* text) {
    return text ? text : "(null)";
}

// The current unique owner of a well-known name, "" when it has none.
std::string ask_owner(DBusConnection* connection, const std::string& name) {
    MessagePtr call(dbus_message_new_method_call(kBusDaemon, "/org/freedesktop/DBus", kBusDaemon,
                                                 "GetNameOwner"));
    if (!call) return "";
    const char* p = name.c_str();
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    sim::ScopedError error;
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), 5000, error.get()));
    const char* owner = nullptr;
    if (!reply ||
        !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        return "";
    }
    return owner;
}

}  // namespace

PluginBus::PluginBus(ObjectLayer& bus, std::set<std::string> refused)
    : bus_(bus), refused_(std::move(refused)) {
    dbus_connection_add_filter(bus_.connection(), &PluginBus::on_filter, this, nullptr);
}

PluginBus::~PluginBus() {
    clear();
    dbus_connection_remove_filter(bus_.connection(), &PluginBus::on_filter, this);
}

void PluginBus::refuse(const char* what, const char* path, const char* name,
                       const char* why) const {
    log_line("plug-in %s %s on %s refused: %s", what, printable(name), printable(path), why);
}

bool PluginBus::register_interface(DBusConnection* connection, const char* path, const char* name,
                                   const GDBusMethodTable* methods, const GDBusSignalTable* signals,
                                   void* data, GDBusDestroyFunction destroy) {
    const char* why = nullptr;
    if (!ours(connection)) {
        why = "not the daemon's connection";
    } else if (!path || !dbus_validate_path(path, nullptr)) {
        why = "invalid object path";
    } else if (!name || !dbus_validate_interface(name, nullptr)) {
        why = "invalid interface name";
    } else if (refused_.count(name) != 0) {
        why = "refused by --refuse-interface";
    } else if (bus_.find_interface(path, name)) {
        why = "already registered on that path";
    }
    InterfaceTable table{name ? name : "", {}, {}};
    for (const GDBusMethodTable* m = methods; !why && m && m->name; ++m) {
        if (!dbus_validate_member(m->name, nullptr)) {
            why = "invalid method name";
            break;
        }
        GDBusMethodFunction function = m->function;
        std::string member = m->name;
        std::string interface = name;
        table.methods.push_back(
            {m->name, m->signature ? m->signature : "", m->reply ? m->reply : "",
             [connection, function, data, member, interface](DBusMessage* call) {
                 DBusMessage* reply = nullptr;
                 if (function) {
                     IntoPlugin plugin;
                     reply = function(connection, call, data);
                 }
                 if (reply) return MessagePtr(reply);
                 log_line("plug-in method %s.%s gave no reply", interface.c_str(), member.c_str());
                 return error_reply(call, DBUS_ERROR_NO_REPLY, "Method handler gave no reply");
             }});
    }
    for (const GDBusSignalTable* s = signals; !why && s && s->name; ++s) {
        if (!dbus_validate_member(s->name, nullptr)) {
            why = "invalid signal name";
            break;
        }
        table.signals.push_back({s->name, s->signature ? s->signature : ""});
    }
    if (why) {
        refuse("interface", path, name, why);
        return FALSE;
    }
    bus_.add_interface(path, std::move(table));
    registrations_.push_back(Registration{path, name, methods, signals, data, destroy});
    log_line("plug-in interface %s registered on %s", name, path);
    return TRUE;
}

void PluginBus::drop_registration(size_t index) {
    Registration registration = registrations_[index];
    registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(index));
    bus_.remove_interface(registration.path, registration.name);
    log_line("plug-in interface %s unregistered from %s", registration.name.c_str(),
             registration.path.c_str());
    if (registration.destroy) registration.destroy(registration.data);
}

bool PluginBus::unregister_interface(DBusConnection* connection, const char* path,
                                     const char* name) {
    if (!ours(connection) || !path || !name) return FALSE;
    for (size_t i = 0; i < registrations_.size(); ++i) {
        if (registrations_[i].path == path && registrations_[i].name == name) {
            drop_registration(i);
            return TRUE;
        }
    }
    return FALSE;
}

bool PluginBus::emit_signal(DBusConnection* connection, const char* path, const char* interface,
                            const char* name, int first_type, va_list args) {
    const char* why = nullptr;
    const SignalEntry* entry = nullptr;
    if (!ours(connection)) {
        why = "not the daemon's connection";
    } else if (!path || !interface || !name) {
        why = "no path, interface or name";
    } else if (const InterfaceTable* table = bus_.find_interface(path, interface)) {
        for (const auto& s : table->signals) {
            if (s.name == name) entry = &s;
        }
        if (!entry) why = "no such signal in the interface";
    } else {
        why = "the interface is not registered on that path";
    }
    MessagePtr signal;
    if (!why) {
        signal.reset(dbus_message_new_signal(path, interface, name));
        if (!signal || !dbus_message_append_args_valist(signal.get(), first_type, args)) {
            why = "the arguments could not be appended";
        } else if (entry->signature != dbus_message_get_signature(signal.get())) {
            why = "the arguments do not match the signal's signature";
        }
    }
    if (why) {
        log_line("plug-in signal %s.%s from %s refused: %s", printable(interface), printable(name),
                 printable(path), why);
        return FALSE;
    }
    bus_.send(signal.get());
    return TRUE;
}

void PluginBus::follow_owner(const std::string& name) {
    auto& owner = owners_[name];
    if (owner.watches++ > 0) return;
    dbus_bus_add_match(bus_.connection(), owner_rule(name).c_str(), nullptr);
    owner.unique_name = ask_owner(bus_.connection(), name);
}

void PluginBus::unfollow_owner(const std::string& name) {
    auto it = owners_.find(name);
    if (it == owners_.end() || --it->second.watches > 0) return;
    dbus_bus_remove_match(bus_.connection(), owner_rule(name).c_str(), nullptr);
    owners_.erase(it);
}

unsigned PluginBus::add_signal_watch(DBusConnection* connection, const char* sender,
                                     const char* path, const char* interface, const char* member,
                                     GDBusSignalFunction function, void* data,
                                     GDBusDestroyFunction destroy) {
    // Every part becomes part of a match rule: invalid text would change the rule's meaning.
    const char* why = nullptr;
    if (!ours(connection)) {
        why = "not the daemon's connection";
    } else if (!function) {
        why = "no handler";
    } else if (sender && !dbus_validate_bus_name(sender, nullptr)) {
        why = "invalid sender";
    } else if (path && !dbus_validate_path(path, nullptr)) {
        why = "invalid path";
    } else if (interface && !dbus_validate_interface(interface, nullptr)) {
        why = "invalid interface";
    } else if (member && !dbus_validate_member(member, nullptr)) {
        why = "invalid member";
    }
    if (why) {
        log_line("signal watch refused: %s", why);
        return 0;
    }
    Watch watch{"type='signal'",
                sender ? sender : "",
                path ? path : "",
                interface ? interface : "",
                member ? member : "",
                function,
                data,
                destroy};
    if (sender) watch.rule += std::string(",sender='") + sender + "'";
    if (path) watch.rule += std::string(",path='") + path + "'";
    if (interface) watch.rule += std::string(",interface='") + interface + "'";
    if (member) watch.rule += std::string(",member='") + member + "'";
    sim::ScopedError error;
    dbus_bus_add_match(connection, watch.rule.c_str(), error.get());
    if (error.is_set()) {
        log_line("signal watch refused: %s", error.message());
        return 0;
    }
    if (!watch.sender.empty() && watch.sender[0] != ':') follow_owner(watch.sender);
    unsigned id = next_watch_++;
    log_line("signal watch %u added: %s", id, watch.rule.c_str());
    watches_.emplace(id, std::move(watch));
    return id;
}

void PluginBus::drop_watch(unsigned id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    Watch watch = std::move(it->second);
    watches_.erase(it);
    dbus_bus_remove_match(bus_.connection(), watch.rule.c_str(), nullptr);
    if (!watch.sender.empty() && watch.sender[0] != ':') unfollow_owner(watch.sender);
    log_line("signal watch %u removed", id);
    if (watch.destroy) watch.destroy(watch.data);
}

bool PluginBus::remove_watch(DBusConnection* connection, unsigned id) {
    if (!ours(connection) || watches_.count(id) == 0) return FALSE;
    drop_watch(id);
    return TRUE;
}

void PluginBus::remove_owned(const std::function<bool(const void*)>& owned) {
    std::vector<unsigned> ids;
    for (const auto& [id, watch] : watches_) {
        if (owned(reinterpret_cast<const void*>(watch.function)) ||
            (watch.destroy && owned(reinterpret_cast<const void*>(watch.destroy)))) {
            ids.push_back(id);
        }
    }
    for (unsigned id : ids) drop_watch(id);
    for (size_t i = registrations_.size(); i-- > 0;) {
        if (i >= registrations_.size()) continue;
        const Registration& r = registrations_[i];
        if ((r.methods && owned(r.methods)) || (r.signals && owned(r.signals)) ||
            (r.destroy && owned(reinterpret_cast<const void*>(r.destroy)))) {
            drop_registration(i);
        }
    }
}

void PluginBus::clear() {
    while (!watches_.empty()) drop_watch(watches_.begin()->first);
    while (!registrations_.empty()) drop_registration(registrations_.size() - 1);
}

bool PluginBus::matches(const Watch& watch, DBusMessage* message) const {
    auto same = [](const std::string& wanted, const char* actual) {
        return wanted.empty() || (actual && wanted == actual);
    };
    if (!same(watch.path, dbus_message_get_path(message)) ||
        !same(watch.interface, dbus_message_get_interface(message)) ||
        !same(watch.member, dbus_message_get_member(message))) {
        return false;
    }
    if (watch.sender.empty()) return true;
    const char* sender = dbus_message_get_sender(message);
    if (!sender) return false;
    if (watch.sender[0] == ':') return watch.sender == sender;
    auto owner = owners_.find(watch.sender);
    return owner != owners_.end() && !owner->second.unique_name.empty() &&
           owner->second.unique_name == sender;
}

DBusHandlerResult PluginBus::on_filter(DBusConnection*, DBusMessage* message, void* data) {
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL) {
        static_cast<PluginBus*>(data)->dispatch(message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void PluginBus::dispatch(DBusMessage* message) {
    if (dbus_message_is_signal(message, kBusDaemon, "NameOwnerChanged")) {
        const char* sender = dbus_message_get_sender(message);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sender && std::strcmp(sender, kBusDaemon) == 0 &&
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
            auto it = owners_.find(name);
            if (it != owners_.end()) it->second.unique_name = new_owner;
        }
    }
    // Handlers may add and remove watches: take the ids first, look each up again.
    std::vector<unsigned> ids;
    for (const auto& entry : watches_) ids.push_back(entry.first);
    for (unsigned id : ids) {
        auto it = watches_.find(id);
        if (it == watches_.end() || !matches(it->second, message)) continue;
        GDBusSignalFunction function = it->second.function;
        gboolean keep = FALSE;
        {
            IntoPlugin plugin;
            keep = function(bus_.connection(), message, it->second.data);
        }
        if (!keep) drop_watch(id);
    }
}

}  // namespace addons::bluetoothd
