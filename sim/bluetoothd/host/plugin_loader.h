#pragma once
// Plug-ins: shared objects loaded with dlopen from plug-in directories, each exporting one
// descriptor `bluetooth_plugin_desc`. A plug-in without a descriptor, with no name or no init
// function, with another version than the daemon's, or with the name of one already loaded is
// refused and closed. The accepted ones are initialised by priority (higher first, then in load
// order); one whose init fails is dropped: what it registered meanwhile (adapter drivers, D-Bus
// interfaces, signal watches) is removed and it is closed. At shut-down exit runs in reverse
// order of initialisation.
#include <string>
#include <vector>

#include "btd_plugin.h"

namespace addons::bluetoothd {

inline constexpr const char kDaemonVersion[] = "orvelle-1.2.3.10";

class PluginHost;

class PluginLoader {
public:
    explicit PluginLoader(PluginHost& host) : host_(host) {}
    // Closes what is still open (after exit_all).
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // Loads every "*.so" file of each directory, in name order, then initialises them. False
    // when a directory cannot be read or a plug-in was refused or failed its init (each is
    // logged); the others are loaded all the same. *unreadable, when given, tells whether a
    // directory could not be read (opened or listed to its end).
    bool load(const std::vector<std::string>& directories, bool* unreadable = nullptr);

    // Runs the exit function of every initialised plug-in, the last initialised first; once.
    void exit_all();
    // Closes every plug-in. Call once nothing the plug-ins registered remains in the daemon.
    void unload_all();
    // Forgets the plug-ins without closing them (the daemon left the bus abruptly and may still
    // hold their callbacks).
    void abandon() { plugins_.clear(); }

    // The names of the initialised plug-ins, in initialisation order.
    std::vector<std::string> names() const;

private:
    struct Plugin {
        std::string file;
        void* handle = nullptr;
        bluetooth_plugin_desc* desc = nullptr;
        const void* base = nullptr;  // where its image starts, to recognise what it owns
        bool exited = false;
    };
    bool open(const std::string& file, std::vector<Plugin>* loaded);
    void drop(Plugin& plugin);
    bool name_taken(const char* name, const std::vector<Plugin>& loaded) const;

    PluginHost& host_;
    std::vector<Plugin> plugins_;  // initialised, in initialisation order
};

}  // namespace addons::bluetoothd
