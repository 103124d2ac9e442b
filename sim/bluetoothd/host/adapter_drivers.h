#pragma once
// The adapter drivers plug-ins register. Each registered driver probes every adapter, present or
// added later, in registration order; an adapter about to go is removed from every driver that
// probed it successfully (latest registration first, so that a driver goes before the ones it
// may build on); unregistering a driver removes it from the adapters it probed. Probe and remove
// run on the main loop and may register or unregister drivers themselves.
#include <functional>
#include <vector>

#include "btd_plugin.h"

namespace addons::bluetoothd {

class Adapter;

class AdapterDrivers {
public:
    // 0, -EINVAL for a driver without a name, -EALREADY for one already registered. `adapters`
    // are the adapters present, probed in that order.
    int add(btd_adapter_driver* driver, const std::vector<Adapter*>& adapters);
    // Nothing happens for a driver that is not registered.
    void remove(btd_adapter_driver* driver);

    // A new adapter: every driver probes it.
    void probe(Adapter& adapter);
    // An adapter about to go: every driver that probed it removes it.
    void unprobe(Adapter& adapter);

    bool registered(const btd_adapter_driver* driver) const;
    // The registered drivers for which `pick` says yes (a plug-in being dropped finds its own).
    std::vector<btd_adapter_driver*> select(
        const std::function<bool(const btd_adapter_driver*)>& pick) const;
    std::vector<btd_adapter_driver*> all() const {
        return select([](const btd_adapter_driver*) { return true; });
    }

private:
    struct Entry {
        btd_adapter_driver* driver;
        std::vector<Adapter*> probed;
    };
    Entry* find(const btd_adapter_driver* driver);
    void try_probe(btd_adapter_driver* driver, Adapter& adapter);

    std::vector<Entry> entries_;
};

}  // namespace addons::bluetoothd
