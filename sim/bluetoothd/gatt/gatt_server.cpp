/*
 * Keeps one adapter's attribute table and decides which peers a pushed value reaches.
 * Adapter::gatt() makes the server on first use and attaches it to the adapter, so the two end
 * together. Remote reads and writes pass to att_read and att_write over database_ and configs_,
 * while pushes pass through deliver(), which picks the peers from those same configurations and
 * records into queue_. Indications are answered later, from the daemon's loop or by an explicit
 * complete(). Stopping and starting replace the table and configurations but leave SDP records,
 * the invalidation count and the queue alone.
 */
#include "gatt/gatt_server.h"

#include <chrono>
#include <memory>
#include <utility>

#include "bt_uuid.h"
#include "btd_objects.h"
#include "daemon.h"
#include "gatt/normal_database.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

constexpr uint16_t kPrimaryServiceType = 0x2800;

// Deferred work runs on the host daemon's loop; without one (a server used on its own) pending
// indications wait for an explicit complete() or for the server to go.
bool defer_to_host_loop(std::function<void()> work) {
    Daemon* daemon = host_daemon();
    if (!daemon) return false;
    // A zero delay hands the work to the loop instead of running it inside the caller, so an
    // indication's callback is not entered from the very call that queued it.
    daemon->loop().add_timer(std::chrono::milliseconds(0), std::move(work));
    return true;
}

}  // namespace

GattServer& Adapter::gatt() {
    // Nothing is seen of a server before its first use: it starts with the normal database.
    if (!attachment()) attach(std::make_unique<GattServer>(*this));
    // The cast is not checked at run time, so nothing but a GattServer may ever be attached to an
    // Adapter.
    return static_cast<GattServer&>(*attachment());
}

const char* gatt_state_name(GattState state) {
    switch (state) {
    case GattState::kNormal: return "normal";
    case GattState::kEmpty: return "empty";
    case GattState::kStopped: return "stopped";
    }
    return "unknown";
}

GattServer::GattServer(Adapter& adapter)
    : adapter_(adapter),
      queue_(
          adapter.name(),
          [this](const std::string& address) -> std::optional<NotificationQueue::Confirmation> {
              // The queue keeps addresses and looks the device up at completion. A peer that was
              // removed or disconnected in between gives nullopt and counts as unconfirmed, and no
              // stale device pointer is held.
              RemoteDevice* peer = adapter_.find_device(address);
              if (!peer || !peer->connected) return std::nullopt;
              return NotificationQueue::Confirmation{peer->indication_status,
                                                     handle_of(adapter_, *peer)};
          },
          defer_to_host_loop) {
    add_normal_database(database_, adapter_.name());
}

GattServer::~GattServer() {
    // While the server is still whole: a callback may call back into the daemon. No device is
    // passed, as the adapter's devices (and the plug-ins' records of this adapter) are going.
    queue_.abandon();
}

// Configurations are kept by handle, so they go with the table; otherwise they would apply to
// whatever takes the same handles next.
void GattServer::stop() {
    database_.clear();
    configs_.clear();
    state_ = GattState::kStopped;
    log_line("gatt: %s: server stopped", adapter_.name().c_str());
}

// Works from any state: clearing first means a start while running replaces the table instead of
// adding to it.
void GattServer::start(bool empty) {
    database_.clear();
    configs_.clear();
    if (!empty) add_normal_database(database_, adapter_.name());
    state_ = empty ? GattState::kEmpty : GattState::kNormal;
    log_line("gatt: %s: server started with %s database", adapter_.name().c_str(),
             empty ? "an empty" : "the normal");
}

bool GattServer::remove(uint16_t handle) {
    if (!database_.remove(handle)) return false;
    // Done only after a successful removal. A configuration left behind would apply to a new
    // attribute at this handle.
    configs_.forget_handle(handle);
    return true;
}

uint32_t GattServer::create_sdp(uint16_t service, const std::string& name) {
    const attribute* declaration = database_.find(service);
    bt_uuid_t primary;
    bt_uuid16_create(&primary, kPrimaryServiceType);
    // The null test comes first, as find() gives null for a free handle. A secondary service
    // (0x2801) is refused like any other attribute.
    if (!declaration || bt_uuid_cmp(&declaration->uuid, &primary) != 0) {
        log_line("gatt: %s: no SDP record for 0x%04X: not a primary service declaration",
                 adapter_.name().c_str(), service);
        return 0;
    }
    uint32_t record = sdp_.add(service, name);
    log_line("gatt: %s: SDP record 0x%X for the service at 0x%04X, \"%s\"", adapter_.name().c_str(),
             record, service, name.c_str());
    return record;
}

bool GattServer::free_sdp(uint32_t record) {
    if (!sdp_.remove(record)) return false;
    log_line("gatt: %s: SDP record 0x%X freed", adapter_.name().c_str(), record);
    return true;
}

void GattServer::invalidate() {
    ++invalidations_;
    log_line("gatt: %s: attributes invalidated (%u)", adapter_.name().c_str(), invalidations_);
}

uint16_t GattServer::configuration(const std::string& peer, uint16_t ccc) const {
    // A peer's own value wins even when it is 0, so a peer can switch off what the descriptor's
    // stored value enables.
    if (auto own = configs_.get(peer, ccc)) return *own;
    const attribute* descriptor = database_.find(ccc);
    // Any other attribute type counts as not configured, and the length test guards the two-byte
    // read below.
    if (!descriptor || !is_client_configuration(*descriptor) || descriptor->len < 2) return 0;
    // Little-endian: stored bytes 02 00 give 0x0002.
    return static_cast<uint16_t>(descriptor->data[0] | descriptor->data[1] << 8);
}

int GattServer::deliver(const char* kind, uint16_t enabled_bit, const std::string& address,
                        uint16_t handle, uint16_t ccc, const uint8_t* value, size_t len,
                        std::vector<std::string>* reached) {
    bool any = address == kAnyPeer;
    int count = 0;
    for (const auto& [peer_address, peer] : adapter_.devices()) {
        // With kAnyPeer the address test is skipped, but the connection test never is.
        if (!peer.connected || (!any && peer_address != address)) continue;
        if ((configuration(peer_address, ccc) & enabled_bit) == 0) continue;
        queue_.record({peer_address, kind, handle, std::vector<uint8_t>(value, value + len)});
        // Only indications ask for the names, as they need to know whose answers to collect;
        // notifications pass null.
        if (reached) reached->push_back(peer_address);
        ++count;
    }
    log_line("gatt: %s: %s of 0x%04X (configuration 0x%04X, %zu bytes) for %s: %d peer(s)",
             adapter_.name().c_str(), kind, handle, ccc, len, address.c_str(), count);
    return count;
}

int GattServer::queue_notification(const std::string& address, uint16_t handle, uint16_t ccc,
                                   const uint8_t* value, size_t len) {
    return deliver("notification", kNotificationsEnabled, address, handle, ccc, value, len,
                   nullptr);
}

int GattServer::queue_indication(const std::string& address, uint16_t handle, uint16_t ccc,
                                 const uint8_t* value, size_t len, btd_indication_cb callback,
                                 gpointer user_data) {
    std::vector<std::string> reached;
    int count =
        deliver("indication", kIndicationsEnabled, address, handle, ccc, value, len, &reached);
    // Queued even when nobody was reached: the callback then completes with status 0xFF and no
    // device, so a caller may free its user_data there in every case.
    queue_.add_indication(handle, std::move(reached), callback, user_data);
    return count;
}

AttResult GattServer::read(RemoteDevice& peer, uint16_t handle, uint16_t offset) {
    return att_read(database_, configs_, peer, handle_of(adapter_, peer), handle, offset);
}

uint8_t GattServer::write(RemoteDevice& peer, uint16_t handle, const std::vector<uint8_t>& value) {
    return att_write(database_, configs_, peer, handle_of(adapter_, peer), handle, value.data(),
                     value.size());
}

}  // namespace addons::bluetoothd
