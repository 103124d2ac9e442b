#pragma once
// One adapter's GATT server: its attribute database, started empty or with the daemon's normal
// database, the per-peer client configurations, SDP records and the notification and indication
// queues. Single-threaded: everything runs on the main loop.
namespace addons::bluetoothd {

class Adapter;

class GattServer {
public:
    // Starts with the daemon's normal database.
    explicit GattServer(Adapter& adapter);
    ~GattServer();
    GattServer(const GattServer&) = delete;
    GattServer& operator=(const GattServer&) = delete;

private:
    Adapter& adapter_;
};

}  // namespace addons::bluetoothd
