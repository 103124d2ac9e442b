#pragma once
// The D-Bus layer that plug-ins use (the g_dbus_* functions): interfaces registered from C method
// and signal tables on the daemon's object layer, signals emitted from them, and signal watches
// made of real match rules on the bus. Only the daemon's own connection is accepted. A method
// call reaches its handler only with exactly the entry's signature (the object layer checks); a
// handler that returns no reply is answered with "org.freedesktop.DBus.Error.NoReply" so that
// no caller waits for ever. Single-threaded: everything runs on the main loop.
#include <dbus/dbus.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btd_plugin.h"
#include "object_layer.h"

namespace addons::bluetoothd {

class PluginBus {
public:
    // Borrows the object layer, which must outlive this. Interfaces named in `refused` are never
    // registered (to exercise a plug-in's handling of a refusal).
    PluginBus(ObjectLayer& bus, std::set<std::string> refused);
    ~PluginBus();
    PluginBus(const PluginBus&) = delete;
    PluginBus& operator=(const PluginBus&) = delete;

    DBusConnection* connection() const { return bus_.connection(); }

    bool register_interface(DBusConnection* connection, const char* path, const char* name,
                            const GDBusMethodTable* methods, const GDBusSignalTable* signals,
                            void* data, GDBusDestroyFunction destroy);
    // Calls the registration's destroy function, if it has one.
    bool unregister_interface(DBusConnection* connection, const char* path, const char* name);
    // The arguments are (type, pointer) pairs after `first_type`, ended by DBUS_TYPE_INVALID.
    bool emit_signal(DBusConnection* connection, const char* path, const char* interface,
                     const char* name, int first_type, va_list args);

    // 0 when the watch cannot be made. A well-known `sender` matches the signals of its
    // current owner.
    unsigned add_signal_watch(DBusConnection* connection, const char* sender, const char* path,
                              const char* interface, const char* member,
                              GDBusSignalFunction function, void* data,
                              GDBusDestroyFunction destroy);
    bool remove_watch(DBusConnection* connection, unsigned id);

    // Removes every registration and watch whose tables, handlers or data `owned` claims (by
    // address: a plug-in being dropped claims what lives in its image), calling destroy.
    void remove_owned(const std::function<bool(const void*)>& owned);
    // Removes everything, calling destroy.
    void clear();

private:
    struct Registration {
        std::string path;
        std::string name;
        const GDBusMethodTable* methods;
        const GDBusSignalTable* signals;
        void* data;
        GDBusDestroyFunction destroy;
    };
    struct Watch {
        std::string rule;
        std::string sender;
        std::string path;
        std::string interface;
        std::string member;
        GDBusSignalFunction function;
        void* data;
        GDBusDestroyFunction destroy;
    };
    // The owner of a well-known name that watches name as their sender, kept current from
    // NameOwnerChanged.
    struct Owner {
        std::string unique_name;
        unsigned watches = 0;
    };

    bool ours(DBusConnection* connection) const { return connection == bus_.connection(); }
    void refuse(const char* what, const char* path, const char* name, const char* why) const;
    void drop_registration(size_t index);
    void drop_watch(unsigned id);
    void follow_owner(const std::string& name);
    void unfollow_owner(const std::string& name);
    bool matches(const Watch& watch, DBusMessage* message) const;
    static DBusHandlerResult on_filter(DBusConnection*, DBusMessage* message, void* data);
    void dispatch(DBusMessage* message);

    ObjectLayer& bus_;
    std::set<std::string> refused_;
    std::vector<Registration> registrations_;
    std::map<unsigned, Watch> watches_;
    unsigned next_watch_ = 1;
    std::map<std::string, Owner> owners_;
};

}  // namespace addons::bluetoothd
