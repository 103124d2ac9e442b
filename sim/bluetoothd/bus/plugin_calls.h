#pragma once
// Where control passes between the host and a plug-in: every call of a plug-in's entry point
// (init, exit, driver probe and remove, method handlers, signal watches, attribute, indication
// and transmit-power callbacks) is made inside an IntoPlugin, and every function of the plug-in
// interface a plug-in calls back runs inside a BackInHost. An observer (a test's) learns each
// change, so that it can watch, or fail allocations in, the plug-ins' own work alone.
// Per thread; the observer is set while no plug-in code runs.
namespace addons::bluetoothd {

// Called with true when plug-in code starts running on this thread, false when host code
// takes over again (plug-in returned, or called into the host).
using PluginCallObserver = void (*)(bool in_plugin);
void set_plugin_call_observer(PluginCallObserver observer);

class IntoPlugin {
public:
    IntoPlugin();
    ~IntoPlugin();
    IntoPlugin(const IntoPlugin&) = delete;
    IntoPlugin& operator=(const IntoPlugin&) = delete;

private:
    bool was_in_plugin_;
};

class BackInHost {
public:
    BackInHost();
    ~BackInHost();
    BackInHost(const BackInHost&) = delete;
    BackInHost& operator=(const BackInHost&) = delete;

private:
    bool was_in_plugin_;
};

}  // namespace addons::bluetoothd
