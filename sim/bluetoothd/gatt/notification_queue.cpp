#include "gatt/notification_queue.h"

#include <utility>

#include "log.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {

NotificationQueue::NotificationQueue(std::string name, Confirmer confirmer, Deferrer deferrer)
    : name_(std::move(name)), confirmer_(std::move(confirmer)), deferrer_(std::move(deferrer)) {}

NotificationQueue::~NotificationQueue() {
    abandon();
}

void NotificationQueue::add_indication(uint16_t handle, std::vector<std::string> peers,
                                       btd_indication_cb callback, gpointer user_data) {
    pending_.push_back({handle, std::move(peers), callback, user_data});
    schedule();
}

void NotificationQueue::schedule() {
    // If the deferrer returns false, scheduled_ stays false and the next indication tries again.
    if (scheduled_ || pending_.empty() || !deferrer_) return;
    // A weak reference, so the deferred work does not keep the token alive: once the queue is
    // destroyed, lock() fails and `this` is not touched.
    std::weak_ptr<char> alive = alive_;
    scheduled_ = deferrer_([this, alive] {
        if (alive.lock()) complete();
    });
}

void NotificationQueue::complete() {
    scheduled_ = false;
    std::vector<Pending> due;
    due.swap(pending_);
    for (const Pending& indication : due) {
        uint8_t status = indication.peers.empty() ? kIndicationNotConfirmed : 0;
        btd_device* device = nullptr;
        for (size_t i = 0; i < indication.peers.size(); ++i) {
            std::optional<Confirmation> answer = confirmer_(indication.peers[i]);
            uint8_t peer_status = answer ? answer->status : kIndicationNotConfirmed;
            if (i == 0 && answer) device = answer->device;
            if (status == 0) status = peer_status;
        }
        log_line("gatt: %s: indication of 0x%04X completed: status 0x%02X", name_.c_str(),
                 indication.handle, status);
        // One queued by this callback is scheduled for a later turn by add_indication.
        if (indication.callback) {
            IntoPlugin plugin;
            indication.callback(status, nullptr, device, indication.user_data);
        }
    }
}

void NotificationQueue::abandon() {
    // Until none is left: a callback may queue another indication on its way out.
    while (!pending_.empty()) {
        std::vector<Pending> due;
        due.swap(pending_);
        for (const Pending& indication : due) {
            log_line("gatt: %s: indication of 0x%04X abandoned: status 0x%02X", name_.c_str(),
                     indication.handle, kIndicationNotConfirmed);
            if (indication.callback) {
                IntoPlugin plugin;
                indication.callback(kIndicationNotConfirmed, nullptr, nullptr,
                                    indication.user_data);
            }
        }
    }
}

}  // namespace addons::bluetoothd
