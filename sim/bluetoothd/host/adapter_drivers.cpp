#include "adapter_drivers.h"

#include <algorithm>
#include <cerrno>

#include "adapter.h"
#include "btd_objects.h"
#include "log.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {

AdapterDrivers::Entry* AdapterDrivers::find(const btd_adapter_driver* driver) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.driver == driver; });
    return it == entries_.end() ? nullptr : &*it;
}

bool AdapterDrivers::registered(const btd_adapter_driver* driver) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.driver == driver; });
}

std::vector<btd_adapter_driver*> AdapterDrivers::select(
    const std::function<bool(const btd_adapter_driver*)>& pick) const {
    std::vector<btd_adapter_driver*> out;
    for (const auto& entry : entries_) {
        if (pick(entry.driver)) out.push_back(entry.driver);
    }
    return out;
}

void AdapterDrivers::try_probe(btd_adapter_driver* driver, Adapter& adapter) {
    // A driver without a probe function takes every adapter.
    int result = 0;
    if (driver->probe) {
        btd_adapter* handle = handle_of(adapter);
        IntoPlugin plugin;
        result = driver->probe(handle);
    }
    log_line("driver %s: probe %s: %d", driver->name, adapter.name().c_str(), result);
    // The probe may have unregistered the driver.
    Entry* entry = find(driver);
    if (result == 0 && entry) entry->probed.push_back(&adapter);
}

int AdapterDrivers::add(btd_adapter_driver* driver, const std::vector<Adapter*>& adapters) {
    if (driver == nullptr || driver->name == nullptr) {
        log_line("driver refused: no name");
        return -EINVAL;
    }
    if (registered(driver)) {
        log_line("driver %s refused: already registered", driver->name);
        return -EALREADY;
    }
    entries_.push_back(Entry{driver, {}});
    log_line("driver %s registered", driver->name);
    for (Adapter* adapter : adapters) {
        if (!registered(driver)) break;
        try_probe(driver, *adapter);
    }
    return 0;
}

void AdapterDrivers::remove(btd_adapter_driver* driver) {
    Entry* entry = find(driver);
    if (!entry) return;
    // Taken out first: a remove function that unregisters again finds nothing to do.
    std::vector<Adapter*> probed = std::move(entry->probed);
    entries_.erase(entries_.begin() + (entry - entries_.data()));
    for (Adapter* adapter : probed) {
        log_line("driver %s: remove %s", driver->name, adapter->name().c_str());
        if (driver->remove) {
            btd_adapter* handle = handle_of(*adapter);
            IntoPlugin plugin;
            driver->remove(handle);
        }
    }
    log_line("driver %s unregistered", driver->name);
}

void AdapterDrivers::probe(Adapter& adapter) {
    for (btd_adapter_driver* driver : all()) {
        if (registered(driver)) try_probe(driver, adapter);
    }
}

void AdapterDrivers::unprobe(Adapter& adapter) {
    std::vector<btd_adapter_driver*> drivers = all();
    for (auto it = drivers.rbegin(); it != drivers.rend(); ++it) {
        Entry* entry = find(*it);
        if (!entry) continue;
        auto probed = std::find(entry->probed.begin(), entry->probed.end(), &adapter);
        if (probed == entry->probed.end()) continue;
        entry->probed.erase(probed);
        log_line("driver %s: remove %s", (*it)->name, adapter.name().c_str());
        if ((*it)->remove) {
            btd_adapter* handle = handle_of(adapter);
            IntoPlugin plugin;
            (*it)->remove(handle);
        }
    }
}

}  // namespace addons::bluetoothd
