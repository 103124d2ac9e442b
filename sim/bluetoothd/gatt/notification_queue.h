#pragma once
// What an adapter's GATT server pushed to its peers. Every notification and indication that
// reached a peer is recorded (peer, kind, handle, value) for the control interface. Each queued
// indication then waits for its peers' confirmations, and its callback runs exactly once, never
// inside the call that queued it but on a later main-loop turn: with status 0 when every peer it
// reached confirmed, else the first peer's non-zero status (0xFF for a peer that went away
// before confirming), and the first peer's device; with 0xFF and no device when it reached no
// peer. When the adapter goes away first, the callbacks still run (0xFF, no device), so that no
// callback data is left behind. Single-threaded: everything runs on the main loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "btd_plugin.h"

namespace addons::bluetoothd {

// The status of an indication that no peer confirmed.
inline constexpr uint8_t kIndicationNotConfirmed = 0xFF;

struct Delivery {
    std::string address;  // the peer, canonical
    std::string kind;     // "notification" or "indication"
    uint16_t handle;
    std::vector<uint8_t> value;
};

class NotificationQueue {
public:
    // Runs `work` on a later main-loop turn; false when there is no loop to run it on.
    using Deferrer = std::function<bool(std::function<void()> work)>;
    // A reached peer's answer, looked up when the indication completes: its status and its
    // device, or nullopt when the peer is no longer connected.
    struct Confirmation {
        uint8_t status;
        btd_device* device;
    };
    using Confirmer = std::function<std::optional<Confirmation>(const std::string& address)>;

    // `name` (the adapter's) starts the queue's log lines.
    NotificationQueue(std::string name, Confirmer confirmer, Deferrer deferrer);
    // Abandons what is still pending.
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    void record(Delivery delivery) { deliveries_.push_back(std::move(delivery)); }
    const std::vector<Delivery>& deliveries() const { return deliveries_; }
    void clear_deliveries() { deliveries_.clear(); }

    // An indication sent to `peers` (canonical addresses, possibly none). A null callback is
    // allowed.
    void add_indication(uint16_t handle, std::vector<std::string> peers, btd_indication_cb callback,
                        gpointer user_data);
    size_t pending() const { return pending_.size(); }
    // Completes the indications pending now (those queued by their callbacks wait for the next
    // turn).
    void complete();
    // Completes every pending indication as unconfirmed, without a device.
    void abandon();

private:
    struct Pending {
        uint16_t handle;
        std::vector<std::string> peers;
        btd_indication_cb callback;
        gpointer user_data;
    };
    void schedule();

    std::string name_;
    Confirmer confirmer_;
    Deferrer deferrer_;
    std::vector<Delivery> deliveries_;
    std::vector<Pending> pending_;
    bool scheduled_ = false;
    // Lets deferred work find out whether the queue still exists.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace addons::bluetoothd
