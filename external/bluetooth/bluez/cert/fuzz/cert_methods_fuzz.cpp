// Fuzz target for the certification plug-in's method handlers and its indication callback, with
// certification.so loaded into the daemon stand-in of this process (the fuzz host and world of
// sim/bluetoothd/testing/plugin_fuzz/): every message travels over a real bus and reaches the
// plug-in through the daemon's own exact-signature dispatch.
//
// The world lives for the process, and so do the plug-in's quirks and three handles, which
// nothing resets while it is loaded. Each input puts the adapters and their devices in order
// (four probe peers stay connected on hci0 besides), then takes up to 16 steps: calls to
// "org.bluez.Cert" on "/" (or beside it) from either client, with arguments made for the member
// (a database name in any case, or another name, and any quirks) or a signature and arguments
// of any shape, now and then a signal; remote devices' reads (the test databases' read
// callbacks) and writes; and the world's other steps. Every input ends with a probe: each probe
// peer configured for notifications at one of the four handles the client configuration may
// take, then a TestNotification.
// After every step the world is checked against what the plug-in promises:
// - every call gets exactly one reply: the dispatch's signature check, the invalid-arguments
//   error for an unknown database name (changing nothing), or an empty return;
// - StartCertification with a valid name sets quirks and the handles by the database's rules
//   (handle_ccc 0x0023, 0x0026 or 0x0063; the notification and indication handles 0x0011 after
//   "large1", else as they were) and gives every adapter an empty-started server holding that
//   database, the same on every adapter and every time for the same name and quirks;
//   StopCertification gives every adapter its normal database back;
// - TestNotification and TestIndication deliver exactly to the connected peers configured at
//   handle_ccc, with the handle of the model and the one-byte value 0; every indication comes
//   back as one IndicationResult signal from "/" carrying the daemon's status;
// - every record is well formed, and the read callbacks are the plug-in's two with their data
//   (0 or 1 for the link check, 0 for the authentication check), which answer by the link;
// - nothing calls a client.
// Leaks and memory faults are the sanitizers' to find.
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_handles.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "gatt_fuzz_world.h"
#include "gatt_oracle.h"

namespace addons::plugin_fuzz {

const char* const kFuzzTarget = "cert_methods";

namespace {

constexpr char kCert[] = "org.bluez.Cert";
constexpr char kInvalidArguments[] = "org.bluez.Error.InvalidArguments";

enum Method { kStart, kStop, kTestNotification, kTestIndication };
const std::vector<PluginMethod> kMethods = {{"StartCertification", "su"},
                                            {"StopCertification", ""},
                                            {"TestNotification", ""},
                                            {"TestIndication", ""}};

// The handles the client configuration may take: before any installation, after "small",
// "db1" and "large1"; and the one the test notification and indication use after "large1".
const uint16_t kCccHandles[] = {0x0000, 0x0023, 0x0026, 0x0063};
constexpr uint16_t kLarge1TestHandle = 0x0011;

// The plug-in's process-wide state, as it must be.
struct Model {
    uint32_t quirks = 0;
    uint16_t handle_ccc = 0;
    uint16_t notify_handle = 0;
    uint16_t indicate_handle = 0;
};

struct Cert {
    std::unique_ptr<GattFuzzWorld> world;
    Model model;
    btd_attribute_cb link_cb = nullptr;  // service_brle_read_cb
    btd_attribute_cb authenticated_cb = nullptr;
    // What each adapter's server holds: "normal", "empty", "stopped", or a test database as
    // "<name>/<quirks that matter>".
    std::map<uint64_t, std::string> holds;
    // Each test database as first installed, and each adapter's normal database.
    std::map<std::string, std::map<uint16_t, AttrCopy>> installed;
    std::map<std::string, std::map<uint16_t, AttrCopy>> normal;
    // IndicationResult statuses owed, with the adapter whose indication owes each.
    std::vector<std::pair<uint64_t, uint8_t>> due_results;
};

using TheCert = TargetState<Cert>;

Cert& the_cert() {
    return TheCert::get();
}

GattFuzzWorld& the_world() {
    return *the_cert().world;
}

const char* state_name(GattState state) {
    return bluetoothd::gatt_state_name(state);
}

void check();
void settle_and_check();

void start_cert() {
    if (TheCert::made()) return;
    Cert& cert = TheCert::make();
    GattFuzzWorld::Options options;
    options.plugin_dir = CERT_PLUGIN_DIR;
    options.interface = kCert;
    options.on_root = true;
    options.methods = kMethods;
    options.removing = [](FuzzAdapter& adapter) { the_cert().holds.erase(adapter.id); };
    options.server_changed = [](FuzzAdapter& adapter) {
        the_cert().holds[adapter.id] = state_name(adapter.state);
    };
    options.check = check;
    options.settle_and_check = settle_and_check;
    cert.world = std::make_unique<GattFuzzWorld>(std::move(options));
    void* plugin = dlopen(CERT_PLUGIN_DIR "/certification.so", RTLD_NOW | RTLD_NOLOAD);
    FUZZ_CHECK(plugin);
    cert.link_cb = reinterpret_cast<btd_attribute_cb>(dlsym(plugin, "service_brle_read_cb"));
    cert.authenticated_cb =
        reinterpret_cast<btd_attribute_cb>(dlsym(plugin, "check_authenticated_cb"));
    dlclose(plugin);
    FUZZ_CHECK(cert.link_cb && cert.authenticated_cb);
    // Client 0 hears the IndicationResult signals.
    ScopedError error;
    dbus_bus_add_match(the_world().host().client(0).get(),
                       "type='signal',interface='org.bluez.Cert',member='IndicationResult'",
                       error.get());
    FUZZ_CHECK(!error.is_set());
}

// ---- Checks between steps -----------------------------------------------------------------

// The adapter's normal database, as the daemon first gave it.
const std::map<uint16_t, AttrCopy>& normal_of(FuzzAdapter& adapter) {
    auto& normal = the_cert().normal;
    auto known = normal.find(adapter.name);
    if (known == normal.end()) {
        FUZZ_CHECK(adapter.adapter->gatt().state() == GattState::kNormal);
        known = normal.emplace(adapter.name, copy_gatt(*adapter.adapter).attrs).first;
    }
    return known->second;
}

void check_databases() {
    Cert& cert = the_cert();
    the_world().check_servers();
    for (FuzzAdapter* adapter : the_world().present()) {
        const std::string& holds = cert.holds.at(adapter->id);
        doing(adapter->name + " holds " + holds);
        for (const attribute* record : adapter->adapter->gatt().database().records()) {
            FUZZ_CHECK(record->write_cb == nullptr);
            if (!record->read_cb) {
                FUZZ_CHECK(record->cb_user_data == nullptr);
                continue;
            }
            FUZZ_CHECK(holds.find('/') != std::string::npos);
            const auto data = reinterpret_cast<uintptr_t>(record->cb_user_data);
            if (record->read_cb == cert.link_cb) {
                FUZZ_CHECK(data == 0 || data == 1);
            } else {
                FUZZ_CHECK(record->read_cb == cert.authenticated_cb);
                FUZZ_CHECK(data == 0);
            }
        }
        if (holds == "normal") {
            // Nothing in it can be written: it stays as the daemon made it.
            const std::string difference =
                attributes_differ(normal_of(*adapter), *adapter->adapter);
            if (!difference.empty()) doing_more(" -- " + difference);
            FUZZ_CHECK(difference.empty());
        }
    }
    const Model& m = cert.model;
    FUZZ_CHECK(std::find(std::begin(kCccHandles), std::end(kCccHandles), m.handle_ccc) !=
               std::end(kCccHandles));
    FUZZ_CHECK(m.notify_handle == m.indicate_handle);
    FUZZ_CHECK(m.notify_handle == 0 || m.notify_handle == kLarge1TestHandle);
}

// Nothing calls a client; the IndicationResult signals that came are the ones owed.
void check_clients() {
    Cert& cert = the_cert();
    const std::string& daemon = the_world().host().daemon_name();
    for (size_t c = 0; c < 2; ++c) {
        for (const auto& message : the_world().host().client(c).take_received()) {
            DBusMessage* m = message.get();
            FUZZ_CHECK(dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_SIGNAL);
            if (!dbus_message_is_signal(m, kCert, "IndicationResult")) continue;
            FUZZ_CHECK(c == 0);
            FUZZ_CHECK(daemon == dbus_message_get_sender(m));
            FUZZ_CHECK(dbus_message_has_path(m, "/"));
            uint8_t status = 0;
            FUZZ_CHECK(
                dbus_message_get_args(m, nullptr, DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID));
            doing("IndicationResult " + std::to_string(status));
            done();
            auto owed = std::find_if(cert.due_results.begin(), cert.due_results.end(),
                                     [status](const auto& due) { return due.second == status; });
            FUZZ_CHECK(owed != cert.due_results.end());
            cert.due_results.erase(owed);
        }
    }
}

void check() {
    check_databases();
    check_clients();
}

void settle_and_check() {
    the_world().settle();
    check();
    FUZZ_CHECK(the_cert().due_results.empty());
}

// ---- What calls must answer and do ----------------------------------------------------------

std::string ascii_lower(const char* text) {
    std::string lower;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return lower;
}

// The deliveries a test notification or indication makes on every adapter, and for an
// indication the results it owes.
void expect_test(std::map<FuzzAdapter*, GattCopy>& state, bool indication) {
    Cert& cert = the_cert();
    const Model& m = cert.model;
    for (FuzzAdapter* adapter : the_world().present()) {
        const uint16_t handle = indication ? m.indicate_handle : m.notify_handle;
        const auto reached = reached_peers(*adapter->adapter, bluetoothd::kAnyPeer, m.handle_ccc,
                                           indication ? 2 : 1);
        for (const auto& peer : reached) {
            state.at(adapter).deliveries.push_back(
                {peer, indication ? "indication" : "notification", handle, {0x00}});
        }
        if (indication) {
            cert.due_results.emplace_back(adapter->id,
                                          expect_indication(*adapter->adapter, reached).status);
        }
    }
}

// Delivers one call (or signal) and checks its reply and what it changed; `between`, when
// given, runs right after the daemon dispatched the call, before its loop's timers. True when
// indications were queued: their results are owed once the loop completes them.
bool deliver_and_check(const SentCall& sent, DBusMessage* message,
                       const std::function<void()>& between = nullptr) {
    Cert& cert = the_cert();
    doing(GattFuzzWorld::describe(sent, message));
    std::map<FuzzAdapter*, GattCopy> expected = the_world().copy_all();
    ExpectedReply reply;
    bool settle = false;
    // A valid installation ("<name>/<quirks that matter>"), or a stop.
    std::string installs;
    bool stops = false;
    if (!the_world().dispatch_answers(sent, sent.path == "/", message, &reply)) {
        switch (static_cast<Method>(sent.method)) {
        case kStart: {
            const char* name = nullptr;
            dbus_uint32_t quirks = 0;
            FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name,
                                             DBUS_TYPE_UINT32, &quirks, DBUS_TYPE_INVALID));
            const std::string lower = ascii_lower(name);
            if (lower != "small" && lower != "large1" && lower != "db1") {
                reply.error = kInvalidArguments;
                break;
            }
            // Only "large1" reads the quirks, and only its seven bits.
            installs = lower + "/" + std::to_string(lower == "large1" ? quirks & 0x7F : 0);
            Model& m = cert.model;
            m.quirks = quirks;
            m.handle_ccc = lower == "small" ? 0x0023 : lower == "db1" ? 0x0026 : 0x0063;
            if (lower == "large1") m.notify_handle = m.indicate_handle = kLarge1TestHandle;
            for (FuzzAdapter* adapter : the_world().present()) {
                adapter->state = GattState::kEmpty;
                cert.holds[adapter->id] = installs;
            }
            break;
        }
        case kStop:
            stops = true;
            for (FuzzAdapter* adapter : the_world().present()) {
                adapter->state = GattState::kNormal;
                cert.holds[adapter->id] = "normal";
            }
            break;
        case kTestNotification: expect_test(expected, false); break;
        case kTestIndication:
            expect_test(expected, true);
            settle = true;
            break;
        }
    }

    the_world().deliver(sent, message, reply, between);
    done();

    // An installation gives every adapter the same database, every time (the first one seen is
    // the reference), and a stop gives each its normal one; the rest of each server stays.
    if (!installs.empty()) {
        auto reference = cert.installed.find(installs);
        if (reference == cert.installed.end()) {
            FuzzAdapter& first = *the_world().present().front();
            reference = cert.installed.emplace(installs, copy_gatt(*first.adapter).attrs).first;
        }
        auto ccc = reference->second.find(cert.model.handle_ccc);
        FUZZ_CHECK(ccc != reference->second.end() && is_client_configuration(ccc->second));
        for (auto& entry : expected) entry.second.attrs = reference->second;
    }
    for (auto& [adapter, copy] : expected) {
        if (!adapter->adapter) continue;  // gone in between
        FuzzAdapter& live = *adapter;
        if (stops) copy.attrs = normal_of(live);
        copy.state = live.state;
        const std::string difference = gatt_difference(copy, *live.adapter);
        if (!difference.empty()) doing_more(" -- " + live.name + ": " + difference);
        FUZZ_CHECK(difference.empty());
    }
    check();
    return settle;
}

// Arguments made for a member: a database name (of the three, in any case, or another) and
// quirks (none, each bit, any).
bool append_method_arguments(DBusMessage* message, Method method, FuzzInput& input) {
    if (method != kStart) return true;
    static const char* const kNames[] = {"small", "large1", "db1", "SMALL", "Large1",
                                         "dB1",   "db2",    "",    "large", "small "};
    const size_t choice = input.choose(std::size(kNames) + 1);
    std::string name = choice < std::size(kNames) ? kNames[choice] : the_world().pick_text(input);
    const uint8_t pick = input.byte();
    dbus_uint32_t quirks = pick % 4 == 0   ? 0
                           : pick % 4 == 1 ? 1u << (pick / 4 % 8)
                                           : input.number<uint32_t>();
    const char* p = name.c_str();
    return dbus_message_append_args(message, DBUS_TYPE_STRING, &p, DBUS_TYPE_UINT32, &quirks,
                                    DBUS_TYPE_INVALID);
}

void call_step(FuzzInput& input) {
    SentCall sent;
    MessagePtr message = the_world().build_call(input, 0, &sent);
    if (!message) return;
    if (sent.structured &&
        !append_method_arguments(message.get(), static_cast<Method>(sent.method), input)) {
        return;
    }
    // Now and then the extra adapter goes right after the daemon queued the test indications,
    // with its own still pending: it is completed as unconfirmed, and the signal says so.
    FuzzAdapter& extra = the_world().slot(2);
    std::function<void()> between;
    if (sent.method == kTestIndication && extra.adapter && input.byte() % 4 == 0) {
        between = [&extra] {
            for (auto& due : the_cert().due_results) {
                if (due.first == extra.id) due.second = 0xFF;
            }
            the_world().adapter_step();
        };
    }
    if (deliver_and_check(sent, message.get(), between) || between) settle_and_check();
}

// ---- Remote reads and writes --------------------------------------------------------------

// The plug-in's read callbacks: one link kind only (data 0: BR/EDR, else LE), else 0x80; high
// security only, else 0x05.
uint8_t expect_callback(const AttrCopy& attr, const RemoteDevice& peer) {
    Cert& cert = the_cert();
    if (attr.read_cb == cert.link_cb) {
        const bool bredr_only = attr.data == nullptr;
        const bool bredr = peer.link == LinkKind::kBrEdr;
        return bredr_only == bredr ? 0 : 0x80;
    }
    FUZZ_CHECK(attr.read_cb == cert.authenticated_cb);
    return peer.security >= 3 ? 0 : 0x05;
}

void read_step(FuzzInput& input) {
    std::optional<GattFuzzWorld::Remote> remote = the_world().pick_remote(input);
    if (!remote) return;
    const uint16_t offset = GattFuzzWorld::pick_offset(input);
    FuzzAdapter& adapter = *remote->adapter;
    GattServer& server = adapter.adapter->gatt();
    doing(remote->device->path + " reads " + std::to_string(remote->handle) + " at " +
          std::to_string(offset));
    GattCopy expected = copy_gatt(*adapter.adapter);
    const auto outcome =
        expect_read(expected, *remote->device, remote->handle, offset,
                    server.client_configs().get(remote->device->address, remote->handle),
                    [&](AttrCopy& attr) { return expect_callback(attr, *remote->device); });
    const auto result = server.read(*remote->device, remote->handle, offset);
    doing_more(": error " + std::to_string(result.error) + ", " +
               std::to_string(result.value.size()) + " bytes");
    done();
    FUZZ_CHECK(result.error == outcome.error);
    if (outcome.error == 0) FUZZ_CHECK(result.value == outcome.value);
    const std::string difference = gatt_difference(expected, *adapter.adapter);
    FUZZ_CHECK(difference.empty());
    check();
}

void write_step(FuzzInput& input) {
    std::optional<GattFuzzWorld::Remote> remote = the_world().pick_remote(input);
    if (!remote) return;
    const std::vector<uint8_t> value = the_world().pick_bytes(input);
    FuzzAdapter& adapter = *remote->adapter;
    doing(remote->device->path + " writes " + std::to_string(value.size()) + " bytes to " +
          std::to_string(remote->handle));
    GattCopy expected = copy_gatt(*adapter.adapter);
    bool stored = false;
    const uint8_t error = expect_write(
        expected, *remote->device, remote->handle, value,
        [](AttrCopy&) -> uint8_t {
            FUZZ_CHECK(!"the certification databases have no write callbacks");
            return 0;
        },
        &stored);
    const uint8_t result = adapter.adapter->gatt().write(*remote->device, remote->handle, value);
    doing_more(": error " + std::to_string(result));
    done();
    FUZZ_CHECK(result == error);
    const std::string difference = gatt_difference(expected, *adapter.adapter);
    FUZZ_CHECK(difference.empty());
    check();
}

// ---- Each input ---------------------------------------------------------------------------

// The probe peers of hci0: connected, each configured for notifications at one of the handles
// the client configuration may take and at no other.
std::string probe_address(size_t k) {
    char address[18];
    std::snprintf(address, sizeof address, "AA:BB:CC:DD:0F:%02zX", k);
    return address;
}

void connect_probes() {
    FuzzAdapter& hci0 = the_world().slot(0);
    for (size_t k = 0; k < std::size(kCccHandles); ++k) {
        const std::string address = probe_address(k);
        if (!hci0.adapter->find_device(address)) {
            RemoteDevice device;
            device.address = address;
            FUZZ_CHECK(the_world().daemon().add_device(*hci0.adapter, device).ok());
        }
        RemoteDevice* probe = hci0.adapter->find_device(address);
        if (!probe->connected) the_world().daemon().connect_device(*hci0.adapter, *probe);
    }
}

void probe() {
    connect_probes();
    the_world().settle();
    FuzzAdapter& hci0 = the_world().slot(0);
    for (size_t k = 0; k < std::size(kCccHandles); ++k) {
        for (size_t j = 0; j < std::size(kCccHandles); ++j) {
            hci0.adapter->gatt().client_configs().set(probe_address(k), kCccHandles[j],
                                                      j == k ? 0x0001 : 0x0000);
        }
    }
    SentCall sent;
    sent.path = "/";
    sent.interface = kCert;
    sent.member = "TestNotification";
    sent.method = kTestNotification;
    MessagePtr message(dbus_message_new_method_call("org.bluez", "/", kCert, "TestNotification"));
    hci0.adapter->gatt().queue().clear_deliveries();
    FUZZ_CHECK(!deliver_and_check(sent, message.get()));
    // Exactly the probe configured at the model's handle heard it, at the model's handle.
    const Model& m = the_cert().model;
    size_t heard = 0;
    for (const auto& delivery : hci0.adapter->gatt().queue().deliveries()) {
        for (size_t k = 0; k < std::size(kCccHandles); ++k) {
            if (delivery.address != probe_address(k)) continue;
            FUZZ_CHECK(kCccHandles[k] == m.handle_ccc);
            FUZZ_CHECK(delivery.handle == m.notify_handle);
            ++heard;
        }
    }
    FUZZ_CHECK(heard == 1);
}

}  // namespace

void run_input(FuzzInput& input) {
    start_cert();
    the_world().reset(input);
    connect_probes();
    settle_and_check();
    // After the plug-in's own state was built.
    TheCert::end_at_exit();
    using Step = GattFuzzWorld::WorldStep;
    static const std::array<GattFuzzWorld::Step, 16> kSteps = {
        call_step,     call_step,     call_step,        call_step,     call_step,  call_step,
        call_step,     call_step,     read_step,        read_step,     write_step, Step::kConnect,
        Step::kDevice, Step::kDevice, Step::kGattState, Step::kAdapter};
    the_world().take_steps(input, kSteps);
    probe();
    settle_and_check();
}

}  // namespace addons::plugin_fuzz
