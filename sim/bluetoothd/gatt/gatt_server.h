#pragma once
// One adapter's GATT server: its attribute database, started empty or with the daemon's normal
// database, the per-peer client configurations, SDP records, cache invalidations and the
// notification and indication queues, plus the ATT side of remote devices' reads and writes.
// Single-threaded: everything runs on the main loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter.h"
#include "btd_plugin.h"
#include "gatt/att_client.h"
#include "gatt/attribute_database.h"
#include "gatt/client_configs.h"
#include "gatt/notification_queue.h"
#include "gatt/sdp_records.h"

namespace addons::bluetoothd {

enum class GattState { kNormal, kEmpty, kStopped };
// "normal", "empty", "stopped".
const char* gatt_state_name(GattState state);

// The address that stands for every connected peer.
inline constexpr const char kAnyPeer[] = "FF:FF:FF:FF:FF:FF";

// Every adapter has one, made the first time it is asked for (Adapter::gatt()).
class GattServer final : public AdapterAttachment {
public:
    // Starts with the daemon's normal database.
    explicit GattServer(Adapter& adapter);
    // Indications still pending complete as unconfirmed, without a device.
    ~GattServer() override;
    GattServer(const GattServer&) = delete;
    GattServer& operator=(const GattServer&) = delete;

    AttributeDatabase& database() { return database_; }
    GattState state() const { return state_; }
    // Drops the database and the peers' configurations.
    void stop();
    // Replaces the database with an empty one or with the normal one.
    void start(bool empty);

    // A record for the primary service declared at `service`; 0 when there is none.
    uint32_t create_sdp(uint16_t service, const std::string& name);
    bool free_sdp(uint32_t record);
    const std::vector<SdpRecord>& sdp_records() const { return sdp_.records(); }

    // The database changed: peers must discover it again.
    void invalidate();
    unsigned invalidations() const { return invalidations_; }

    ClientConfigs& client_configs() { return configs_; }
    // What `peer` has configured at `ccc`: its own value, else the descriptor's stored one.
    uint16_t configuration(const std::string& peer, uint16_t ccc) const;

    // Sends to every connected peer matching `address` (canonical, or kAnyPeer) whose
    // configuration at `ccc` enables notifications (or indications); returns how many.
    int queue_notification(const std::string& address, uint16_t handle, uint16_t ccc,
                           const uint8_t* value, size_t len);
    int queue_indication(const std::string& address, uint16_t handle, uint16_t ccc,
                         const uint8_t* value, size_t len, btd_indication_cb callback,
                         gpointer user_data);
    NotificationQueue& queue() { return queue_; }

    // A remote device's read or write (att_client.h). The device must be one of this adapter's.
    AttResult read(RemoteDevice& peer, uint16_t handle, uint16_t offset);
    uint8_t write(RemoteDevice& peer, uint16_t handle, const std::vector<uint8_t>& value);

    // Deletes the attribute, and the peers' configurations of it with it.
    bool remove(uint16_t handle);

private:
    int deliver(const char* kind, uint16_t enabled_bit, const std::string& address, uint16_t handle,
                uint16_t ccc, const uint8_t* value, size_t len, std::vector<std::string>* reached);

    Adapter& adapter_;
    GattState state_ = GattState::kNormal;
    AttributeDatabase database_;
    ClientConfigs configs_;
    SdpRecords sdp_;
    unsigned invalidations_ = 0;
    NotificationQueue queue_;
};

}  // namespace addons::bluetoothd
