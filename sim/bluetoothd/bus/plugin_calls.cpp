/*
 * Tracks per thread whether plug-in or host code is running. Each guard saves the flag when built
 * and restores it when destroyed, so nested guards must end in reverse order.
 */
#include "plugin_calls.h"

namespace addons::bluetoothd {

namespace {

PluginCallObserver observer = nullptr;
thread_local bool in_plugin = false;

// Enters `now` from `before`, telling the observer of a change.
void enter(bool before, bool now) {
    in_plugin = now;
    // Entering the side already running is not reported.
    if (before != now && observer != nullptr) observer(now);
}

}  // namespace

void set_plugin_call_observer(PluginCallObserver new_observer) {
    observer = new_observer;
}

IntoPlugin::IntoPlugin() : was_in_plugin_(in_plugin) {
    enter(was_in_plugin_, true);
}

IntoPlugin::~IntoPlugin() {
    enter(true, was_in_plugin_);
}

BackInHost::BackInHost() : was_in_plugin_(in_plugin) {
    enter(was_in_plugin_, false);
}

BackInHost::~BackInHost() {
    enter(false, was_in_plugin_);
}

}  // namespace addons::bluetoothd
