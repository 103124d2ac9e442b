#pragma once
// The daemon's adapter and device objects as plug-ins hold them: `struct btd_adapter` and
// `struct btd_device` are small handles onto the stand-in's Adapter and RemoteDevice. A handle
// is made the first time it is asked for, stays the same for the object's lifetime and is
// forgotten when the object goes, so a plug-in that passes back a stale or foreign pointer gets
// null (or an error) instead of reaching freed memory.
#include "btd_plugin.h"

namespace addons::bluetoothd {
class Adapter;
class Daemon;
struct RemoteDevice;
}  // namespace addons::bluetoothd

struct btd_adapter {
    addons::bluetoothd::Adapter* adapter;
};

struct btd_device {
    addons::bluetoothd::Adapter* adapter;
    addons::bluetoothd::RemoteDevice* device;
};

namespace addons::bluetoothd {

// Null for a null pointer or one that is not a live handle.
Adapter* adapter_of(btd_adapter* handle);
btd_adapter* handle_of(Adapter& adapter);

RemoteDevice* device_of(btd_device* handle);
Adapter* device_adapter(btd_device* handle);
// Every remote device has one, connected or not.
btd_device* handle_of(Adapter& adapter, RemoteDevice& device);

// Called as the objects go (Adapter's destructor, device removal).
void forget_handles(Adapter& adapter);
void forget_handle(Adapter& adapter, RemoteDevice& device);

// The daemon of this process, the one plug-ins talk to; null before it is set.
Daemon* host_daemon();
void set_host_daemon(Daemon* daemon);

}  // namespace addons::bluetoothd
