#include "plugin_host.h"

#include <utility>
#include <vector>

namespace addons::bluetoothd {

namespace {
PluginHost* g_process_host = nullptr;  // main loop only, like everything it reaches
}  // namespace

PluginHost::PluginHost(Daemon& daemon, std::set<std::string> refused_interfaces)
    : daemon_(daemon), plugin_bus_(daemon.bus(), std::move(refused_interfaces)) {
    daemon_.set_adapter_observer(this);
}

int PluginHost::register_driver(btd_adapter_driver* driver) {
    std::vector<Adapter*> present;
    for (const auto& adapter : daemon_.adapters()) present.push_back(adapter.get());
    return drivers_.add(driver, present);
}

void PluginHost::unregister_driver(btd_adapter_driver* driver) {
    drivers_.remove(driver);
}

PluginHost* process_plugin_host() {
    return g_process_host;
}

void set_process_plugin_host(PluginHost* host) {
    g_process_host = host;
}

}  // namespace addons::bluetoothd
