// Fuzz target for the vexa plug-in's method handlers and the callbacks they set off, with vexa.so
// loaded into the daemon stand-in of this process (fuzz/plugin_fuzz_host.h): every message
// travels over a real bus and reaches the plug-in through the daemon's own exact-signature
// dispatch.
//
// The world lives for the process: adapters hci0 and hci1 (and hci2 while an input adds it),
// two client connections, and the registration, which nothing undoes while the plug-in is
// loaded. Each input first puts the adapters back in order (devices of the input's choosing,
// each GATT server normal, empty or stopped, no SDP record, no delivery), registers client 0 on
// hci0 with the agent "/fuzz/agent" when it asks for a registered world and nobody registered
// yet, and then runs up to 16 actions:
// - method calls to "org.bluez.vexa" (or beside it: other paths, interfaces, members) from the
//   registered application or the other client: members of the table with arguments made for
//   them, or a signature and arguments of any shape; now and then a signal;
// - remote devices' reads and writes of attributes, the application's agent answering ReadCB
//   and WriteCB at once (well, with an error, a wrong signature or not at all) from a thread of
//   its own while the daemon's loop blocks on it;
// - device connections and property signals of any shape from the daemon (the plug-in's
//   PropertyChanged watch), client configurations, indication answers, transmit power, the
//   extra adapter coming and going, GATT servers stopped and started.
// After every action the world is checked against what the plug-in promises:
// - every call gets exactly one reply: the error of the registration gate, the sender check,
//   the argument checks or the dispatch's signature check, or the method's return with the value
//   the daemon's state gave (a free run, a sent count, an SDP record);
// - each adapter's database, SDP records, invalidation count and deliveries change exactly as
//   the call asked, and not at all when it was refused; every record is well formed, handles are
//   unique, requirements within 0..3, callbacks vexa's own with its record of that adapter;
// - the registration changes only through a successful Register;
// - a remote read or write calls the agent exactly when the attribute has vexa's callbacks and
//   its adapter holds the agent, with the device's path, the handle and the value; the result
//   and the stored value follow the agent's answer; 0x80 when the agent failed or is missing;
// - TxPower reaches the agent exactly once per Low Energy device of the agent's adapter that
//   connects, with its level; IndicationResult once per indication that reached a peer still
//   connected, with the caller's value and the daemon's status; nothing else reaches a client.
// Leaks and memory faults are the sanitizers' to find.
#include <bluetooth/bluetooth.h>
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter.h"
#include "bt_uuid.h"
#include "btd_objects.h"
#include "daemon.h"
#include "dbus_handles.h"
#include "fuzz_dbus_arguments.h"
#include "fuzz_input.h"
#include "gatt/gatt_server.h"
#include "plugin_fuzz_host.h"
#include "remote_device.h"

namespace {

using addons::MessagePtr;
using addons::bluetoothd::Adapter;
using addons::bluetoothd::AttResult;
using addons::bluetoothd::Daemon;
using addons::bluetoothd::Delivery;
using addons::bluetoothd::GattServer;
using addons::bluetoothd::GattState;
using addons::bluetoothd::LinkKind;
using addons::bluetoothd::RemoteDevice;
using addons::bluetoothd::SdpRecord;
using addons::plugin_fuzz::FuzzClient;
using addons::plugin_fuzz::FuzzHost;
using addons::testing::FuzzInput;
using addons::testing::FuzzWords;

// What is being checked, for the report of a failed check, and, with VEXA_FUZZ_TRACE set in
// the environment, for a trace of every action on standard error.
std::string g_doing;
std::vector<std::string> g_done;  // the last few actions before a failed check

void Trace() {
    static const bool tracing = std::getenv("VEXA_FUZZ_TRACE") != nullptr;
    if (tracing) std::fprintf(stderr, "vexa_methods: %s\n", g_doing.c_str());
    g_done.push_back(g_doing);
    if (g_done.size() > 12) g_done.erase(g_done.begin());
}

void PrintDone() {
    for (const auto& line : g_done) std::fprintf(stderr, "  after: %s\n", line.c_str());
}

#define CHECK(condition)                                                                   \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            PrintDone();                                                                   \
            std::fprintf(stderr, "vexa_methods: check failed at line %d: %s\nwhile: %s\n", \
                         __LINE__, #condition, g_doing.c_str());                           \
            __builtin_trap();                                                              \
        }                                                                                  \
    } while (0)

constexpr char kBusName[] = "org.bluez";
constexpr char kVexa[] = "org.bluez.vexa";
constexpr char kAgentInterface[] = "org.bluez.vexa_agent";
constexpr char kDeviceInterface[] = "org.bluez.Device";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kAgentPath[] = "/fuzz/agent";
constexpr char kAnyPeer[] = "FF:FF:FF:FF:FF:FF";
constexpr int kMaxActions = 16;
constexpr size_t kDevicesPerAdapter = 3;
constexpr uint8_t kAttFailure = 0x80;

constexpr char kInvalidArguments[] = "org.bluez.Error.InvalidArguments";
constexpr char kNotReady[] = "org.bluez.Error.NotReady";
constexpr char kAlreadyExists[] = "org.bluez.Error.AlreadyExists";
constexpr char kFailed[] = "org.bluez.Error.Failed";
constexpr char kNotAuthorized[] = "org.bluez.Error.NotAuthorized";

// The method table of "org.bluez.vexa".
struct Method {
    const char* name;
    const char* signature;
};
enum MethodId {
    kRegister,
    kFindAvailable,
    kAddAttribute,
    kRemoveAttribute,
    kSendNotification,
    kSendIndication,
    kInvalidateCache,
    kRegisterSdp,
    kUnregisterSdp,
    kMethodCount,
};
const Method kMethods[kMethodCount] = {
    {"Register", "o"},        {"FindAvailable", "ayq"},      {"AddAttribute", "qayuuayb"},
    {"RemoveAttribute", "q"}, {"SendNotification", "sqqay"}, {"SendIndication", "sqqayu"},
    {"InvalidateCache", ""},  {"RegisterSDPRecord", "qs"},   {"UnregisterSDPRecord", "u"},
};

// Members of the daemon's own interfaces on the paths a call may take: a call must not wander
// into them (pairing, agents), as they are not the plug-in's.
const char* const kDaemonMembers[] = {"RegisterAgent", "UnregisterAgent", "CreatePairedDevice",
                                      "GetProperties", "DefaultAdapter",  "FindAdapter",
                                      "ListAdapters"};

// ---- Snapshots of the daemon's GATT side --------------------------------------------------

bool SameUuid(const bt_uuid_t& a, const bt_uuid_t& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case BT_UUID16: return a.value.u16 == b.value.u16;
    case BT_UUID32: return a.value.u32 == b.value.u32;
    case BT_UUID128: return std::memcmp(a.value.u128.data, b.value.u128.data, 16) == 0;
    default: return true;
    }
}

struct Attr {
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    int read = 0;
    int write = 0;
    std::vector<uint8_t> value;
    btd_attribute_cb read_cb = nullptr;
    btd_attribute_cb write_cb = nullptr;
    void* data = nullptr;
};

bool operator==(const Attr& a, const Attr& b) {
    return a.handle == b.handle && SameUuid(a.uuid, b.uuid) && a.read == b.read &&
           a.write == b.write && a.value == b.value && a.read_cb == b.read_cb &&
           a.write_cb == b.write_cb && a.data == b.data;
}

// The daemon's record types have no comparison of their own.
bool SameSdp(const std::vector<SdpRecord>& a, const std::vector<SdpRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.record == y.record && x.service == y.service && x.name == y.name;
    });
}

bool SameDeliveries(const std::vector<Delivery>& a, const std::vector<Delivery>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.address == y.address && x.kind == y.kind && x.handle == y.handle &&
               x.value == y.value;
    });
}

struct GattSnapshot {
    std::map<uint16_t, Attr> attrs;
    GattState state = GattState::kNormal;
    unsigned invalidations = 0;
    std::vector<SdpRecord> sdp;
    std::vector<Delivery> deliveries;
};

GattSnapshot Snapshot(Adapter& adapter) {
    GattServer& server = adapter.gatt();
    GattSnapshot snapshot;
    for (const attribute* record : server.database().records()) {
        Attr attr;
        attr.handle = record->handle;
        attr.uuid = record->uuid;
        attr.read = record->read_reqs;
        attr.write = record->write_reqs;
        CHECK(record->len >= 0 && record->data != nullptr);
        attr.value.assign(record->data, record->data + record->len);
        attr.read_cb = record->read_cb;
        attr.write_cb = record->write_cb;
        attr.data = record->cb_user_data;
        CHECK(snapshot.attrs.emplace(attr.handle, attr).second);
    }
    snapshot.state = server.state();
    snapshot.invalidations = server.invalidations();
    snapshot.sdp = server.sdp_records();
    snapshot.deliveries = server.queue().deliveries();
    return snapshot;
}

// ---- The world ----------------------------------------------------------------------------

struct Slot {
    std::string name;
    std::string address;
    Adapter* adapter = nullptr;            // null while absent
    uint64_t id = 0;                       // changes each time the adapter is added
    GattState state = GattState::kNormal;  // what the fuzzer last made of the server
    void* record = nullptr;                // vexa's record of this adapter, once seen in a callback
    uint16_t last_found = 0;               // the last FindAvailable answer
};

struct Registration {
    bool registered = false;
    size_t client = 0;
    uint64_t adapter_id = 0;  // the adapter whose record holds the agent; 0 once it is gone
    std::string path;
};

// What the agent answers ReadCB or WriteCB with.
struct AgentAnswer {
    enum Kind { kGood, kError, kWrongSignature, kUnknown, kEmpty } kind = kGood;
    std::vector<uint8_t> value;
    uint8_t status = 0;
};

// A call the plug-in owes the agent, which has not arrived yet.
struct DueCall {
    std::string member;  // "TxPower" or "IndicationResult"
    std::string device_path;
    uint32_t user_value = 0;
    uint8_t byte = 0;  // the level or the status
};

struct World {
    std::unique_ptr<FuzzHost> host;
    std::vector<Slot> slots;
    Registration registration;
    uint64_t next_id = 1;
    const void* vexa_base = nullptr;
    btd_attribute_cb vexa_read_cb = nullptr;
    btd_attribute_cb vexa_write_cb = nullptr;
    std::vector<DueCall> due;
    // While a remote read or write runs: how the agent answers, and what it was asked.
    AgentAnswer answer;
    std::vector<std::pair<size_t, MessagePtr>> blocking_calls;
};

World& TheWorld();

MessagePtr AnswerAgent(World& world, size_t client, DBusMessage* call) {
    if (!dbus_message_has_interface(call, kAgentInterface)) return nullptr;
    const bool blocking =
        dbus_message_has_member(call, "ReadCB") || dbus_message_has_member(call, "WriteCB");
    if (!blocking) return MessagePtr(dbus_message_new_method_return(call));
    world.blocking_calls.emplace_back(client, MessagePtr(dbus_message_ref(call)));
    const Registration& r = world.registration;
    if (!r.registered || r.client != client || !dbus_message_has_path(call, r.path.c_str())) {
        return nullptr;
    }
    const AgentAnswer& a = world.answer;
    const bool read = dbus_message_has_member(call, "ReadCB");
    MessagePtr reply;
    switch (a.kind) {
    case AgentAnswer::kGood:
    case AgentAnswer::kWrongSignature: {
        reply.reset(dbus_message_new_method_return(call));
        const uint8_t* bytes = a.value.data();
        const int length = static_cast<int>(a.value.size());
        const bool good = a.kind == AgentAnswer::kGood;
        if (read == good) {
            dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, length,
                                     DBUS_TYPE_BYTE, &a.status, DBUS_TYPE_INVALID);
        } else {
            dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &a.status, DBUS_TYPE_INVALID);
        }
        if (!good) {
            const dbus_uint32_t extra = a.status;
            dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &extra, DBUS_TYPE_INVALID);
        }
        break;
    }
    case AgentAnswer::kError:
        reply.reset(dbus_message_new_error(call, "org.example.Agent.Error.Refused", "refused"));
        break;
    case AgentAnswer::kUnknown: break;
    case AgentAnswer::kEmpty: reply.reset(dbus_message_new_method_return(call)); break;
    }
    return reply;
}

const void* ImageOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info)) return nullptr;
    return info.dli_fbase;
}

World* g_world = nullptr;

// At exit the daemon goes first: plug-in exit, adapters removed, what is left freed, so that
// LeakSanitizer sees what the plug-in kept. Registered once the plug-in has built its own
// state (at its first adapter), as handlers run in reverse order of registration and that
// state must outlive the daemon's last calls into the plug-in.
void DestroyWorld() {
    delete g_world;
    g_world = nullptr;
}

World& TheWorld() {
    static World* world = [] {
        auto* made = new World();
        made->host = FuzzHost::start(VEXA_PLUGIN_DIR, 2);
        CHECK(made->host);
        void* vexa = dlopen(VEXA_PLUGIN_DIR "/vexa.so", RTLD_NOW | RTLD_NOLOAD);
        CHECK(vexa);
        made->vexa_base = ImageOf(dlsym(vexa, "bluetooth_plugin_desc"));
        dlclose(vexa);
        CHECK(made->vexa_base);
        made->slots = {{"hci0", "00:11:22:33:44:00"},
                       {"hci1", "00:11:22:33:44:01"},
                       {"hci2", "00:11:22:33:44:02"}};
        World* w = made;
        for (size_t c = 0; c < made->host->clients(); ++c) {
            made->host->client(c).set_answer(
                [w, c](DBusMessage* call) { return AnswerAgent(*w, c, call); });
        }
        g_world = made;
        return made;
    }();
    CHECK(world == g_world);
    return *world;
}

Daemon& TheDaemon() {
    return TheWorld().host->daemon();
}

bool IsVexaCallback(btd_attribute_cb callback) {
    return callback && ImageOf(reinterpret_cast<const void*>(callback)) == TheWorld().vexa_base;
}

std::vector<Slot*> PresentSlots() {
    std::vector<Slot*> present;
    for (auto& slot : TheWorld().slots) {
        if (slot.adapter) present.push_back(&slot);
    }
    return present;
}

Slot* SlotOfPath(const std::string& path) {
    for (Slot* slot : PresentSlots()) {
        if (slot->adapter->path() == path) return slot;
    }
    return nullptr;
}

void AddAdapter(Slot& slot) {
    addons::bluetoothd::Failure failure;
    slot.adapter = TheDaemon().add_adapter(slot.name, slot.address, &failure);
    CHECK(slot.adapter);
    slot.id = TheWorld().next_id++;
    slot.state = GattState::kNormal;
    slot.record = nullptr;
    slot.last_found = 0;
}

void RemoveAdapter(Slot& slot) {
    TheDaemon().remove_adapter(slot.adapter);
    slot.adapter = nullptr;
    slot.record = nullptr;
    Registration& r = TheWorld().registration;
    if (r.adapter_id == slot.id) r.adapter_id = 0;
}

// The devices of an adapter, in the daemon's order.
std::vector<RemoteDevice*> Devices(Slot& slot) {
    std::vector<RemoteDevice*> devices;
    for (const auto& entry : slot.adapter->devices()) {
        devices.push_back(slot.adapter->find_device(entry.first));
    }
    return devices;
}

// A link byte of the input: its kind in bits 0-1, its security level in bits 2-3.
void SetLink(Slot& slot, RemoteDevice& device, uint8_t link) {
    static const LinkKind kLinks[] = {LinkKind::kLePublic, LinkKind::kLeRandom, LinkKind::kBrEdr};
    TheDaemon().set_device_link(*slot.adapter, device, kLinks[(link & 3) % 3],
                                1 + ((link >> 2) & 3) % 3);
}

bool IsLe(const RemoteDevice& device) {
    return device.link != LinkKind::kBrEdr;
}

bool HoldsAgent(const Slot& slot) {
    const Registration& r = TheWorld().registration;
    return r.registered && r.adapter_id != 0 && r.adapter_id == slot.id;
}

// ---- Checks between actions ---------------------------------------------------------------

// Every database record is well formed and every vexa callback carries vexa's record of the
// adapter that holds the attribute; no two adapters share a record.
void CheckDatabases() {
    World& world = TheWorld();
    std::vector<const void*> records;
    for (Slot* slot : PresentSlots()) {
        GattServer& server = slot->adapter->gatt();
        CHECK(server.state() == slot->state);
        uint16_t previous = 0;
        for (const attribute* record : server.database().records()) {
            CHECK(record->handle > previous);
            previous = record->handle;
            CHECK(record->uuid.type == BT_UUID16 || record->uuid.type == BT_UUID32 ||
                  record->uuid.type == BT_UUID128);
            CHECK(record->read_reqs >= 0 && record->read_reqs <= 3);
            CHECK(record->write_reqs >= 0 && record->write_reqs <= 3);
            CHECK(record->len >= 0 && record->data != nullptr);
            if (!record->read_cb && !record->write_cb) {
                CHECK(record->cb_user_data == nullptr);
                continue;
            }
            CHECK(IsVexaCallback(record->read_cb) && IsVexaCallback(record->write_cb));
            CHECK(record->read_cb != record->write_cb);
            if (!world.vexa_read_cb) {
                world.vexa_read_cb = record->read_cb;
                world.vexa_write_cb = record->write_cb;
            }
            CHECK(record->read_cb == world.vexa_read_cb && record->write_cb == world.vexa_write_cb);
            CHECK(record->cb_user_data != nullptr);
            if (!slot->record) slot->record = record->cb_user_data;
            CHECK(record->cb_user_data == slot->record);
        }
        if (slot->record) records.push_back(slot->record);
        if (server.state() == GattState::kStopped) CHECK(server.database().size() == 0);
    }
    std::sort(records.begin(), records.end());
    CHECK(std::adjacent_find(records.begin(), records.end()) == records.end());
    // SDP record handles are unique in the process and above the daemon's own.
    std::vector<uint32_t> sdp;
    for (Slot* slot : PresentSlots()) {
        for (const SdpRecord& record : slot->adapter->gatt().sdp_records()) {
            CHECK(record.record >= 0x10000);
            sdp.push_back(record.record);
        }
    }
    std::sort(sdp.begin(), sdp.end());
    CHECK(std::adjacent_find(sdp.begin(), sdp.end()) == sdp.end());
}

// Arguments of a message, read as the handler reads them.
struct Args {
    const char* string = nullptr;
    const char* path = nullptr;
    const uint8_t* bytes = nullptr;
    int bytes_length = 0;
    const uint8_t* value = nullptr;
    int value_length = 0;
    dbus_uint16_t handle = 0;
    dbus_uint16_t second = 0;
    dbus_uint32_t first_u = 0;
    dbus_uint32_t second_u = 0;
    dbus_bool_t flag = FALSE;
};

// The agent messages that arrived since the last look: each must be one the plug-in owed.
void CheckAgentTraffic() {
    World& world = TheWorld();
    for (size_t c = 0; c < world.host->clients(); ++c) {
        for (const auto& message : world.host->client(c).take_received()) {
            if (dbus_message_get_type(message.get()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
            // Nobody but the plug-in calls the clients, and only the registered application
            // on its agent's path.
            const Registration& r = world.registration;
            CHECK(r.registered && r.client == c);
            CHECK(dbus_message_has_path(message.get(), r.path.c_str()));
            CHECK(dbus_message_has_interface(message.get(), kAgentInterface));
            const char* member = dbus_message_get_member(message.get());
            // Reads' and writes' calls are checked by the access that made them.
            if (std::strcmp(member, "ReadCB") == 0 || std::strcmp(member, "WriteCB") == 0) {
                continue;
            }
            const char* device = nullptr;
            dbus_uint32_t user_value = 0;
            uint8_t byte = 0;
            if (std::strcmp(member, "TxPower") == 0) {
                CHECK(dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                                            DBUS_TYPE_BYTE, &byte, DBUS_TYPE_INVALID));
            } else {
                CHECK(std::strcmp(member, "IndicationResult") == 0);
                CHECK(dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                                            DBUS_TYPE_UINT32, &user_value, DBUS_TYPE_BYTE, &byte,
                                            DBUS_TYPE_INVALID));
            }
            auto owed = std::find_if(world.due.begin(), world.due.end(), [&](const DueCall& d) {
                return d.member == member && d.device_path == device &&
                       d.user_value == user_value && d.byte == byte;
            });
            g_doing = std::string("the agent gets ") + member + " for " + device;
            Trace();
            CHECK(owed != world.due.end());
            world.due.erase(owed);
        }
    }
    CHECK(world.blocking_calls.empty());
}

void Settle() {
    CHECK(TheWorld().host->settle());
}

// Settles and checks that every call owed has arrived.
void SettleAndCheck() {
    Settle();
    CheckAgentTraffic();
    CHECK(TheWorld().due.empty());
    CheckDatabases();
}

// ---- Expectations of calls ----------------------------------------------------------------

// A TxPower is owed when the plug-in's watch sees the daemon's Connected=true for a Low Energy
// device that is connected, of the adapter whose record holds the agent.
void OweTxPower(Slot& slot, const RemoteDevice& device) {
    if (!HoldsAgent(slot) || !device.connected || !IsLe(device)) return;
    TheWorld().due.push_back(
        {"TxPower", device.path, 0, static_cast<uint8_t>(static_cast<int8_t>(device.tx_power))});
}

// An indication reaching `reached` (in the daemon's order) completes on a later turn with the
// peers' answers; the agent hears of it when the first peer is still connected.
void OweIndicationResult(Slot& slot, const std::vector<std::string>& reached, uint32_t user) {
    if (reached.empty() || !HoldsAgent(slot)) return;
    uint8_t status = 0;
    for (const auto& address : reached) {
        const RemoteDevice* peer = slot.adapter->find_device(address);
        uint8_t answer = peer && peer->connected ? peer->indication_status : 0xFF;
        if (status == 0) status = answer;
    }
    const RemoteDevice* first = slot.adapter->find_device(reached.front());
    if (!first || !first->connected) return;
    TheWorld().due.push_back({"IndicationResult", first->path, user, status});
}

uint16_t Configuration(Slot& slot, const std::string& peer, uint16_t ccc) {
    return slot.adapter->gatt().configuration(peer, ccc);
}

bool IsError(DBusMessage* reply, const char* name) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
           dbus_message_is_error(reply, name);
}

bool IsReturn(DBusMessage* reply, const char* signature) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
           dbus_message_has_signature(reply, signature);
}

std::optional<uint32_t> ReplyNumber(DBusMessage* reply, int type) {
    dbus_uint32_t u = 0;
    dbus_uint16_t q = 0;
    bool ok = type == DBUS_TYPE_UINT16
                  ? dbus_message_get_args(reply, nullptr, type, &q, DBUS_TYPE_INVALID)
                  : dbus_message_get_args(reply, nullptr, type, &u, DBUS_TYPE_INVALID);
    if (!ok) return std::nullopt;
    return type == DBUS_TYPE_UINT16 ? q : u;
}

std::string ErrorText(DBusMessage* reply) {
    const char* text = nullptr;
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return "";
    }
    return text;
}

// What was sent, as the expectations need it.
struct Sent {
    int type = DBUS_MESSAGE_TYPE_METHOD_CALL;
    size_t client = 0;
    std::string path;
    std::string interface;
    std::string member;
};

std::optional<MethodId> VexaMethod(const Sent& sent) {
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL || !SlotOfPath(sent.path)) return std::nullopt;
    if (sent.interface != kVexa) return std::nullopt;
    for (int m = 0; m < kMethodCount; ++m) {
        if (sent.member == kMethods[m].name) return static_cast<MethodId>(m);
    }
    return std::nullopt;
}

bool ValidUuidSize(int size) {
    return size == 2 || size == 16;
}

bt_uuid_t UuidOf(const uint8_t* bytes, int size) {
    bt_uuid_t uuid{};
    if (size == 2) {
        bt_uuid16_create(&uuid, static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
    } else {
        uint128_t value;
        std::memcpy(value.data, bytes, 16);
        bt_uuid128_create(&uuid, value);
    }
    return uuid;
}

bool IsPrimaryService(const Attr& attr) {
    bt_uuid_t primary;
    bt_uuid16_create(&primary, 0x2800);
    return bt_uuid_cmp(&attr.uuid, &primary) == 0;
}

std::optional<std::string> Canonical(const char* text) {
    bdaddr_t address;
    if (str2ba(text, &address) != 0) return std::nullopt;
    char canonical[18];
    ba2str(&address, canonical);
    return std::string(canonical);
}

// The snapshots of every present adapter, by slot.
std::map<const Slot*, GattSnapshot> SnapshotAll() {
    std::map<const Slot*, GattSnapshot> all;
    for (Slot* slot : PresentSlots()) all.emplace(slot, Snapshot(*slot->adapter));
    return all;
}

void CheckSame(const GattSnapshot& expected, const GattSnapshot& actual) {
    CHECK(expected.attrs == actual.attrs);
    CHECK(expected.state == actual.state);
    CHECK(expected.invalidations == actual.invalidations);
    CHECK(SameSdp(expected.sdp, actual.sdp));
    CHECK(SameDeliveries(expected.deliveries, actual.deliveries));
}

// What a call must get and do, worked out from the state before it.
struct Expectation {
    bool libdbus = false;    // the peer interface: libdbus answers, not the daemon
    std::string error;       // the error name, or "" for a return
    std::string error_text;  // checked when not empty
    std::string signature;   // of the return
    std::function<void(DBusMessage*)> check_value;
    std::function<void(DBusMessage*)> after;  // model changes once the call went through
    std::map<const Slot*, GattSnapshot> state;
    const Slot* callbacks_added = nullptr;  // an attribute added with vexa's callbacks, at
    uint16_t callbacks_handle = 0;          // this handle
    bool settle = false;                    // an indication's result is owed
};

// The daemon's dispatch and the plug-in's handlers, from the outside.
Expectation Expect(const Sent& sent, DBusMessage* message) {
    World& world = TheWorld();
    Registration& reg = world.registration;
    Expectation e;
    e.state = SnapshotAll();
    const std::optional<MethodId> method = VexaMethod(sent);
    Slot* slot = SlotOfPath(sent.path);
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL) return e;
    if (sent.interface == DBUS_INTERFACE_PEER) {
        e.libdbus = true;
        return e;
    }
    if (!method) {
        if (sent.interface == kIntrospectable && sent.member == "Introspect") {
            e.signature = "s";
        } else if (!world.host->daemon().bus().has_object(sent.path)) {
            e.error = DBUS_ERROR_UNKNOWN_OBJECT;
        } else {
            e.error = DBUS_ERROR_UNKNOWN_METHOD;
        }
        return e;
    }
    if (std::strcmp(dbus_message_get_signature(message), kMethods[*method].signature) != 0) {
        e.error = kInvalidArguments;
        return e;
    }
    Args a;
    if (*method == kRegister) {
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &a.path,
                                    DBUS_TYPE_INVALID));
        if (reg.registered) {
            e.error = kAlreadyExists;
            return e;
        }
        std::string path = a.path;
        const size_t client = sent.client;
        const uint64_t id = slot->id;
        e.after = [&reg, client, id, path](DBusMessage* reply) {
            if (reply && !IsReturn(reply, "")) return;
            reg.registered = true;
            reg.client = client;
            reg.adapter_id = id;
            reg.path = path;
        };
        return e;
    }
    if (!reg.registered) {
        e.error = kNotReady;
        return e;
    }
    if (reg.client != sent.client) {
        e.error = kNotAuthorized;
        return e;
    }
    GattSnapshot& mine = e.state.at(slot);
    GattServer& server = slot->adapter->gatt();
    switch (*method) {
    case kFindAvailable: {
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &a.bytes,
                                    &a.bytes_length, DBUS_TYPE_UINT16, &a.handle,
                                    DBUS_TYPE_INVALID));
        if (a.handle == 0 || !ValidUuidSize(a.bytes_length)) {
            e.error = kInvalidArguments;
            break;
        }
        // The daemon's answer, passed on unchanged: long UUIDs are placed from the top.
        const uint16_t found = server.state() == GattState::kStopped
                                   ? 0
                                   : server.database().find_avail(a.handle, a.bytes_length == 16);
        e.signature = "q";
        e.check_value = [found](DBusMessage* reply) {
            CHECK(ReplyNumber(reply, DBUS_TYPE_UINT16) == found);
        };
        slot->last_found = found;
        break;
    }
    case kAddAttribute: {
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT16, &a.handle, DBUS_TYPE_ARRAY,
                                    DBUS_TYPE_BYTE, &a.bytes, &a.bytes_length, DBUS_TYPE_UINT32,
                                    &a.first_u, DBUS_TYPE_UINT32, &a.second_u, DBUS_TYPE_ARRAY,
                                    DBUS_TYPE_BYTE, &a.value, &a.value_length, DBUS_TYPE_BOOLEAN,
                                    &a.flag, DBUS_TYPE_INVALID));
        if (a.handle == 0 || a.first_u > 3 || a.second_u > 3 || !ValidUuidSize(a.bytes_length)) {
            e.error = kInvalidArguments;
            break;
        }
        if (server.state() == GattState::kStopped || mine.attrs.count(a.handle) != 0) {
            e.error = kFailed;
            e.error_text = "attrib_db_add";
            break;
        }
        Attr added;
        added.handle = a.handle;
        added.uuid = UuidOf(a.bytes, a.bytes_length);
        added.read = static_cast<int>(a.first_u);
        added.write = static_cast<int>(a.second_u);
        added.value.assign(a.value, a.value + a.value_length);
        mine.attrs[a.handle] = added;
        if (a.flag) {
            e.callbacks_added = slot;
            e.callbacks_handle = a.handle;
        }
        break;
    }
    case kRemoveAttribute:
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT16, &a.handle,
                                    DBUS_TYPE_INVALID));
        mine.attrs.erase(a.handle);
        break;
    case kSendNotification:
    case kSendIndication: {
        const bool indication = *method == kSendIndication;
        CHECK(indication
                  ? dbus_message_get_args(
                        message, nullptr, DBUS_TYPE_STRING, &a.string, DBUS_TYPE_UINT16, &a.handle,
                        DBUS_TYPE_UINT16, &a.second, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &a.value,
                        &a.value_length, DBUS_TYPE_UINT32, &a.first_u, DBUS_TYPE_INVALID)
                  : dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &a.string,
                                          DBUS_TYPE_UINT16, &a.handle, DBUS_TYPE_UINT16, &a.second,
                                          DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &a.value,
                                          &a.value_length, DBUS_TYPE_INVALID));
        std::optional<std::string> address = Canonical(a.string);
        if (!address || a.handle == 0 || a.second == 0 || a.value_length == 0) {
            e.error = kInvalidArguments;
            break;
        }
        const bool any = *address == kAnyPeer;
        const uint16_t bit = indication ? 0x0002 : 0x0001;
        std::vector<std::string> reached;
        for (RemoteDevice* peer : Devices(*slot)) {
            if (!peer->connected || (!any && peer->address != *address)) continue;
            if ((Configuration(*slot, peer->address, a.second) & bit) == 0) continue;
            reached.push_back(peer->address);
            mine.deliveries.push_back({peer->address, indication ? "indication" : "notification",
                                       a.handle,
                                       std::vector<uint8_t>(a.value, a.value + a.value_length)});
        }
        const uint32_t count = static_cast<uint32_t>(reached.size());
        e.signature = "u";
        e.check_value = [count](DBusMessage* reply) {
            CHECK(ReplyNumber(reply, DBUS_TYPE_UINT32) == count);
        };
        if (indication) {
            e.settle = true;
            const uint32_t user = a.first_u;
            e.after = [slot, reached, user](DBusMessage*) {
                OweIndicationResult(*slot, reached, user);
            };
        }
        break;
    }
    case kInvalidateCache: ++mine.invalidations; break;
    case kRegisterSdp: {
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT16, &a.handle, DBUS_TYPE_STRING,
                                    &a.string, DBUS_TYPE_INVALID));
        if (a.handle == 0 || a.string[0] == '\0') {
            e.error = kInvalidArguments;
            break;
        }
        e.signature = "u";
        auto service = mine.attrs.find(a.handle);
        if (service == mine.attrs.end() || !IsPrimaryService(service->second)) {
            e.check_value = [](DBusMessage* reply) {
                CHECK(ReplyNumber(reply, DBUS_TYPE_UINT32) == 0u);
            };
            break;
        }
        // The record's handle is the daemon's to choose: read from the state afterwards.
        mine.sdp.push_back({0, a.handle, a.string});
        break;
    }
    case kUnregisterSdp:
        CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &a.first_u,
                                    DBUS_TYPE_INVALID));
        for (auto& entry : e.state) {
            auto& sdp = entry.second.sdp;
            auto it = std::find_if(sdp.begin(), sdp.end(),
                                   [&](const SdpRecord& r) { return r.record == a.first_u; });
            if (it != sdp.end()) {
                sdp.erase(it);
                break;
            }
        }
        break;
    default: break;
    }
    return e;
}

// Delivers one call (or signal) and checks its reply and what it changed.
void DeliverAndCheck(const Sent& sent, DBusMessage* message) {
    World& world = TheWorld();
    FuzzClient& from = world.host->client(sent.client);
    g_doing = "client " + std::to_string(sent.client) + " calls " + sent.path + " " +
              sent.interface + "." + sent.member + " (" + dbus_message_get_signature(message) + ")";
    Expectation e = Expect(sent, message);

    MessagePtr reply;
    if (sent.type == DBUS_MESSAGE_TYPE_METHOD_CALL) {
        reply = world.host->call(from, message);
        CHECK(reply);
        g_doing +=
            std::string(": answered ") +
            (dbus_message_get_error_name(reply.get()) ? dbus_message_get_error_name(reply.get())
                                                      : dbus_message_get_signature(reply.get())) +
            ", expected " + (e.error.empty() ? "return " + e.signature : e.error);
        CHECK(dbus_message_get_reply_serial(reply.get()) == dbus_message_get_serial(message));
        if (e.libdbus) {
            // libdbus's own answer to the peer interface.
        } else if (!e.error.empty()) {
            CHECK(IsError(reply.get(), e.error.c_str()));
            if (!e.error_text.empty()) CHECK(ErrorText(reply.get()) == e.error_text);
        } else {
            CHECK(IsReturn(reply.get(), e.signature.c_str()));
            if (e.check_value) e.check_value(reply.get());
        }
    } else {
        CHECK(world.host->send(from, message));
    }
    if (e.after) e.after(reply.get());
    Trace();

    // Only what the call asked for changed, on any adapter. CheckDatabases learns vexa's
    // callbacks and record from the first attribute that has them.
    std::map<const Slot*, GattSnapshot> actual = SnapshotAll();
    CheckDatabases();
    if (e.callbacks_added) {
        Attr& added = e.state.at(e.callbacks_added).attrs.at(e.callbacks_handle);
        added.read_cb = world.vexa_read_cb;
        added.write_cb = world.vexa_write_cb;
        added.data = e.callbacks_added->record;
        CHECK(added.read_cb && added.write_cb && added.data);
    }
    for (auto& [where, snapshot] : e.state) {
        const auto& now = actual.at(where).sdp;
        for (auto& record : snapshot.sdp) {
            if (record.record != 0) continue;
            CHECK(now.size() == snapshot.sdp.size());
            record.record = now.back().record;
            if (reply) CHECK(ReplyNumber(reply.get(), DBUS_TYPE_UINT32) == record.record);
        }
        CheckSame(snapshot, actual.at(where));
    }
    if (e.settle) SettleAndCheck();
}

// ---- Building messages from the input -----------------------------------------------------

std::string Valid(FuzzInput& input, dbus_bool_t (*valid)(const char*, DBusError*),
                  const std::string& fallback) {
    std::string text = input.text();
    return text.size() == std::strlen(text.c_str()) && valid(text.c_str(), nullptr) ? text
                                                                                    : fallback;
}

bool IsDaemonMember(const std::string& member) {
    return std::any_of(std::begin(kDaemonMembers), std::end(kDaemonMembers),
                       [&](const char* m) { return member == m; });
}

std::string PickPath(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    const size_t choice = input.choose(10);
    if (choice < 7) return present[input.choose(present.size())]->adapter->path();
    if (choice == 7) return "/";
    if (choice == 8) {
        Slot* slot = present[input.choose(present.size())];
        auto devices = Devices(*slot);
        if (!devices.empty()) return devices[input.choose(devices.size())]->path;
        return "/org/bluez";
    }
    std::string path = Valid(input, dbus_validate_path, "/");
    // The stand-in's control object is the test harness, not the daemon under test.
    if (path.compare(0, 14, "/org/bluez/sim") == 0) path = "/";
    return path;
}

uint16_t PickHandle(FuzzInput& input, Slot* slot) {
    std::vector<uint16_t> handles;
    if (slot) {
        for (const attribute* record : slot->adapter->gatt().database().records()) {
            handles.push_back(record->handle);
        }
    }
    const uint8_t choice = input.byte();
    const uint8_t pick = input.byte();
    switch (choice % 8) {
    case 0: return 0;
    case 1: return input.number<uint16_t>();
    case 2:
    case 3: return handles.empty() ? pick : handles[pick % handles.size()];
    case 4: return static_cast<uint16_t>((slot ? slot->last_found : 0) + pick % 4);
    case 5: return handles.empty() ? 1 : static_cast<uint16_t>(handles[pick % handles.size()] + 1);
    case 6: return 0xFFFF;
    default: return static_cast<uint16_t>(1 + pick % 0x40);
    }
}

std::vector<uint8_t> PickBytes(FuzzInput& input) {
    const uint8_t choice = input.byte();
    size_t length;
    switch (choice % 8) {
    case 0: length = 0; break;
    case 6: length = 2; break;
    case 7: length = 513 + input.byte(); break;  // beyond what ATT carries
    default: length = 1 + input.byte() % 24; break;
    }
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = input.byte();
    return bytes;
}

std::vector<uint8_t> PickUuid(FuzzInput& input) {
    const uint8_t choice = input.byte();
    switch (choice % 8) {
    case 0: return {0x00, 0x28};  // primary service
    case 1: return {0x03, 0x28};  // characteristic
    case 2: return {0x02, 0x29};  // client configuration
    case 3: return {input.byte(), input.byte()};
    case 4:
    case 5: {
        std::vector<uint8_t> uuid(16);
        for (auto& b : uuid) b = input.byte();
        return uuid;
    }
    case 6: return {};
    default: {
        std::vector<uint8_t> uuid(input.byte() % 20);
        for (auto& b : uuid) b = input.byte();
        return uuid;
    }
    }
}

dbus_uint32_t PickRequirement(FuzzInput& input) {
    const uint8_t choice = input.byte();
    if (choice % 8 < 6) return choice % 4;
    if (choice % 8 == 6) return 4u + input.byte();
    return input.number<uint32_t>();
}

std::string PickAddress(FuzzInput& input, Slot* slot) {
    const uint8_t choice = input.byte();
    const uint8_t pick = input.byte();
    std::vector<RemoteDevice*> devices = slot ? Devices(*slot) : std::vector<RemoteDevice*>{};
    switch (choice % 8) {
    case 0:
    case 1: return kAnyPeer;
    case 2:
    case 3:
    case 4: {
        if (devices.empty()) return kAnyPeer;
        std::string address = devices[pick % devices.size()]->address;
        if (pick & 0x80) std::transform(address.begin(), address.end(), address.begin(), ::tolower);
        return address;
    }
    case 5: return "AA:BB:CC:DD:EE:FF";
    case 6: {
        static const char* const kNotAddresses[] = {"", "00:11:22:33:44", "GG:11:22:33:44:55",
                                                    "00:11:22:33:44:55:66", "00-11-22-33-44-55"};
        return kNotAddresses[pick % 5];
    }
    default: return Valid(input, dbus_validate_utf8, "");
    }
}

std::string PickText(FuzzInput& input) {
    if (input.byte() % 4 == 0) return "";
    std::string text = input.text(64);
    if (text.find('\0') != std::string::npos || !dbus_validate_utf8(text.c_str(), nullptr)) {
        return "Battery";
    }
    return text;
}

dbus_uint32_t PickRecord(FuzzInput& input) {
    const uint8_t choice = input.byte();
    if (choice % 4 == 0) return 0;
    if (choice % 4 == 1) return input.number<uint32_t>();
    std::vector<uint32_t> records;
    for (Slot* slot : PresentSlots()) {
        for (const auto& record : slot->adapter->gatt().sdp_records()) {
            records.push_back(record.record);
        }
    }
    const uint8_t pick = input.byte();
    return records.empty() ? 0x10000u + pick : records[pick % records.size()];
}

bool AppendArray(DBusMessage* message, const std::vector<uint8_t>& bytes) {
    const uint8_t* data = bytes.data();
    return dbus_message_append_args(message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                                    static_cast<int>(bytes.size()), DBUS_TYPE_INVALID);
}

// Arguments made for the member, of exactly its signature.
bool AppendMethodArguments(DBusMessage* message, MethodId method, FuzzInput& input, Slot* slot) {
    auto q = [&](dbus_uint16_t v) {
        return dbus_message_append_args(message, DBUS_TYPE_UINT16, &v, DBUS_TYPE_INVALID);
    };
    auto u = [&](dbus_uint32_t v) {
        return dbus_message_append_args(message, DBUS_TYPE_UINT32, &v, DBUS_TYPE_INVALID);
    };
    auto s = [&](const std::string& v) {
        const char* p = v.c_str();
        return dbus_message_append_args(message, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    };
    switch (method) {
    case kRegister: {
        const uint8_t choice = input.byte();
        std::string path = choice % 4 == 0   ? "/"
                           : choice % 4 == 1 ? Valid(input, dbus_validate_path, kAgentPath)
                                             : kAgentPath;
        const char* p = path.c_str();
        return dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    }
    case kFindAvailable: {
        const uint8_t choice = input.byte();
        dbus_uint16_t count = choice % 4 == 0   ? 0
                              : choice % 4 == 1 ? input.number<uint16_t>()
                                                : 1 + input.byte() % 16;
        return AppendArray(message, PickUuid(input)) && q(count);
    }
    case kAddAttribute: {
        const uint16_t handle = PickHandle(input, slot);
        std::vector<uint8_t> uuid = PickUuid(input);
        const dbus_uint32_t read = PickRequirement(input);
        const dbus_uint32_t write = PickRequirement(input);
        std::vector<uint8_t> value = PickBytes(input);
        dbus_bool_t callbacks = input.byte() & 1;
        return q(handle) && AppendArray(message, uuid) && u(read) && u(write) &&
               AppendArray(message, value) &&
               dbus_message_append_args(message, DBUS_TYPE_BOOLEAN, &callbacks, DBUS_TYPE_INVALID);
    }
    case kRemoveAttribute: return q(PickHandle(input, slot));
    case kSendNotification:
    case kSendIndication: {
        std::string address = PickAddress(input, slot);
        const uint16_t handle = PickHandle(input, slot);
        const uint16_t ccc = PickHandle(input, slot);
        std::vector<uint8_t> value = PickBytes(input);
        bool ok = s(address) && q(handle) && q(ccc) && AppendArray(message, value);
        if (method == kSendIndication) ok = ok && u(input.number<uint32_t>());
        return ok;
    }
    case kInvalidateCache: return true;
    case kRegisterSdp: {
        const uint16_t handle = PickHandle(input, slot);
        return q(handle) && s(PickText(input));
    }
    case kUnregisterSdp: return u(PickRecord(input));
    default: return false;
    }
}

// A call (now and then a signal) built from the input.
void CallAction(FuzzInput& input) {
    World& world = TheWorld();
    Sent sent;
    const uint8_t flags = input.byte();
    // The registered application mostly; the other client otherwise.
    const size_t app = world.registration.registered ? world.registration.client : 0;
    sent.client = flags % 4 == 0 ? 1 - app : app;
    sent.path = PickPath(input);
    // Every call names an interface and asks for its reply: the bus denies those that do not
    // (the plug-ins' policy; a reply nobody asked for), and its log of each denial goes to the
    // test bus's pipe, which is read only while the harness waits for something, so that a few
    // hundred of them would fill it and stop the bus.
    const size_t which = input.choose(10);
    if (which < 9) {
        sent.interface = kVexa;
    } else {
        static const char* const kOthers[] = {"org.bluez.Adapter", kIntrospectable, kAgentInterface,
                                              DBUS_INTERFACE_PEER};
        const size_t other = input.choose(5);
        sent.interface = other < 4 ? kOthers[other] : Valid(input, dbus_validate_interface, kVexa);
    }
    const size_t member = input.choose(kMethodCount + 3);
    MethodId method = static_cast<MethodId>(member % kMethodCount);
    if (member < kMethodCount) {
        sent.member = kMethods[method].name;
    } else if (member == kMethodCount) {
        sent.member = "Introspect";
    } else if (member == kMethodCount + 1) {
        sent.member = "Ping";
    } else {
        sent.member = Valid(input, dbus_validate_member, "Nope");
        if (IsDaemonMember(sent.member)) sent.member = "Nope";
    }
    if (sent.interface == DBUS_INTERFACE_PEER && sent.member != "Ping") sent.member = "Ping";
    const bool generic = input.choose(6) == 0;
    if (generic && (flags & 0x08) && sent.interface != DBUS_INTERFACE_PEER) {
        sent.type = DBUS_MESSAGE_TYPE_SIGNAL;
    }

    MessagePtr message;
    if (sent.type == DBUS_MESSAGE_TYPE_SIGNAL) {
        message.reset(dbus_message_new_signal(sent.path.c_str(), sent.interface.c_str(),
                                              sent.member.c_str()));
        if (message) dbus_message_set_destination(message.get(), kBusName);
    } else {
        message.reset(dbus_message_new_method_call(kBusName, sent.path.c_str(),
                                                   sent.interface.c_str(), sent.member.c_str()));
    }
    CHECK(message);
    Slot* slot = SlotOfPath(sent.path);
    bool appended;
    if (generic || member >= kMethodCount) {
        std::vector<std::string> usual;
        for (const auto& m : kMethods) usual.push_back(m.signature);
        usual.insert(usual.end(), {"s", "ay", "qayuuay", "v"});
        std::string signature = addons::testing::FuzzSignature(input, usual);
        std::vector<std::string> strings = {kAnyPeer, "", "Battery", "00:11:22:33:44:55"};
        std::vector<std::string> paths = {kAgentPath, "/"};
        if (slot) {
            for (RemoteDevice* device : Devices(*slot)) {
                strings.push_back(device->address);
                paths.push_back(device->path);
            }
        }
        appended = addons::testing::AppendFuzzArguments(message.get(), signature, input,
                                                        FuzzWords{strings, paths});
    } else {
        appended = AppendMethodArguments(message.get(), method, input, slot);
    }
    if (!appended) return;
    DeliverAndCheck(sent, message.get());
}

// ---- Remote reads and writes --------------------------------------------------------------

uint8_t Requirement(int requirement, int security, uint8_t not_permitted) {
    switch (requirement) {
    case 0: return 0;
    case 1: return security < 2 ? 0x05 : 0;
    case 2: return security < 3 ? 0x08 : 0;
    default: return not_permitted;
    }
}

bool IsClientConfiguration(const Attr& attr) {
    bt_uuid_t type;
    bt_uuid16_create(&type, 0x2902);
    return bt_uuid_cmp(&attr.uuid, &type) == 0;
}

AgentAnswer PickAnswer(FuzzInput& input) {
    AgentAnswer answer;
    const uint8_t kind = input.byte();
    static const AgentAnswer::Kind kKinds[] = {AgentAnswer::kGood,    AgentAnswer::kGood,
                                               AgentAnswer::kGood,    AgentAnswer::kGood,
                                               AgentAnswer::kError,   AgentAnswer::kWrongSignature,
                                               AgentAnswer::kUnknown, AgentAnswer::kEmpty};
    answer.kind = kKinds[kind % 8];
    answer.value = PickBytes(input);
    const uint8_t status = input.byte();
    answer.status = status % 4 < 2 ? 0 : status % 4 == 2 ? kAttFailure : input.byte();
    return answer;
}

struct Remote {
    Slot* slot;
    RemoteDevice* device;
    uint16_t handle;
};

std::optional<Remote> PickRemote(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    Slot* slot = present[input.choose(present.size())];
    std::vector<RemoteDevice*> devices = Devices(*slot);
    if (devices.empty()) return std::nullopt;
    RemoteDevice* device = devices[input.choose(devices.size())];
    return Remote{slot, device, PickHandle(input, slot)};
}

// The one ReadCB or WriteCB the access made, if any; checks where it went and what it carried.
std::optional<size_t> TakeBlockingCall(const char* member, const Remote& remote,
                                       const std::vector<uint8_t>* value) {
    World& world = TheWorld();
    // The clients' other traffic waits for the next check.
    std::vector<std::pair<size_t, MessagePtr>> calls;
    calls.swap(world.blocking_calls);
    if (calls.empty()) return std::nullopt;
    CHECK(calls.size() == 1);
    DBusMessage* call = calls.front().second.get();
    const Registration& r = world.registration;
    CHECK(r.registered && calls.front().first == r.client);
    CHECK(dbus_message_has_path(call, r.path.c_str()));
    CHECK(dbus_message_has_member(call, member));
    const char* path = nullptr;
    dbus_uint16_t handle = 0;
    const uint8_t* bytes = nullptr;
    int length = 0;
    if (value) {
        CHECK(dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_UINT16,
                                    &handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, &length,
                                    DBUS_TYPE_INVALID));
        CHECK(std::vector<uint8_t>(bytes, bytes + length) == *value);
    } else {
        CHECK(dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_UINT16,
                                    &handle, DBUS_TYPE_INVALID));
    }
    CHECK(remote.device->path == path);
    CHECK(handle == remote.handle);
    return calls.front().first;
}

void ReadAction(FuzzInput& input) {
    World& world = TheWorld();
    std::optional<Remote> remote = PickRemote(input);
    if (!remote) return;
    const uint8_t offset_choice = input.byte() % 8;
    const uint16_t offset = offset_choice < 5   ? 0
                            : offset_choice < 7 ? 22 * (offset_choice - 4)
                                                : input.number<uint16_t>() % 64;
    world.answer = PickAnswer(input);
    Slot& slot = *remote->slot;
    GattServer& server = slot.adapter->gatt();
    GattSnapshot expected = Snapshot(*slot.adapter);
    const std::optional<uint16_t> own =
        server.client_configs().get(remote->device->address, remote->handle);

    AttResult result;
    world.host->serve_clients_while(
        [&] { result = server.read(*remote->device, remote->handle, offset); });
    const bool called = TakeBlockingCall("ReadCB", *remote, nullptr).has_value();
    g_doing = remote->device->path + " reads " + std::to_string(remote->handle) + " at " +
              std::to_string(offset) + ": error " + std::to_string(result.error) + ", " +
              std::to_string(result.value.size()) + " bytes" + (called ? ", agent asked" : "");
    Trace();

    auto found = expected.attrs.find(remote->handle);
    uint8_t error = 0;
    bool serve = false;
    bool agent_asked = false;
    if (found == expected.attrs.end()) {
        error = 0x0A;
    } else if (uint8_t e = Requirement(found->second.read, remote->device->security, 0x02)) {
        error = e;
    } else if (!found->second.read_cb) {
        serve = true;
    } else if (!HoldsAgent(slot)) {
        error = kAttFailure;
    } else {
        agent_asked = true;
        const AgentAnswer& answer = world.answer;
        if (answer.kind != AgentAnswer::kGood) {
            error = kAttFailure;
        } else {
            // Stored whatever the status says.
            found->second.value = answer.value;
            error = answer.status;
            serve = answer.status == 0;
        }
    }
    CHECK(called == agent_asked);
    std::vector<uint8_t> served;
    if (serve) {
        std::vector<uint8_t> value = found->second.value;
        if (IsClientConfiguration(found->second) && own) {
            value = {static_cast<uint8_t>(*own & 0xFF), static_cast<uint8_t>(*own >> 8)};
        }
        if (offset > value.size()) {
            error = 0x07;
        } else {
            served.assign(value.begin() + offset,
                          value.begin() + std::min(value.size(), offset + size_t{22}));
        }
    }
    CHECK(result.error == error);
    if (error == 0) CHECK(result.value == served);
    CheckSame(expected, Snapshot(*slot.adapter));
    CheckDatabases();
}

void WriteAction(FuzzInput& input) {
    World& world = TheWorld();
    std::optional<Remote> remote = PickRemote(input);
    if (!remote) return;
    std::vector<uint8_t> value = PickBytes(input);
    world.answer = PickAnswer(input);
    Slot& slot = *remote->slot;
    GattServer& server = slot.adapter->gatt();
    GattSnapshot expected = Snapshot(*slot.adapter);
    auto found = expected.attrs.find(remote->handle);

    uint8_t error = 0;
    bool stored = false;
    if (found == expected.attrs.end()) {
        error = 0x0A;
    } else if (uint8_t e = Requirement(found->second.write, remote->device->security, 0x03)) {
        error = e;
    } else if (value.size() > 512 || (IsClientConfiguration(found->second) && value.size() != 2)) {
        error = 0x0D;
    } else {
        stored = true;
        if (!IsClientConfiguration(found->second)) found->second.value = value;
    }

    uint8_t result = 0;
    world.host->serve_clients_while(
        [&] { result = server.write(*remote->device, remote->handle, value); });
    std::optional<size_t> called =
        TakeBlockingCall("WriteCB", *remote, stored ? &found->second.value : nullptr);
    g_doing = remote->device->path + " writes " + std::to_string(value.size()) + " bytes to " +
              std::to_string(remote->handle) + ": error " + std::to_string(result) +
              (called ? ", agent asked" : "");
    Trace();

    if (stored && found->second.write_cb) {
        CHECK(found->second.write_cb == world.vexa_write_cb);
        if (!HoldsAgent(slot)) {
            CHECK(!called);
            error = kAttFailure;
        } else {
            CHECK(called);
            error = world.answer.kind == AgentAnswer::kGood ? world.answer.status : kAttFailure;
        }
    } else {
        CHECK(!called);
    }
    CHECK(result == error);
    if (stored && IsClientConfiguration(found->second)) {
        CHECK(server.client_configs().get(remote->device->address, remote->handle) ==
              static_cast<uint16_t>(value[0] | value[1] << 8));
    }
    CheckSame(expected, Snapshot(*slot.adapter));
    CheckDatabases();
}

// ---- Links, properties and adapters -------------------------------------------------------

void ConnectAction(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    Slot* slot = present[input.choose(present.size())];
    std::vector<RemoteDevice*> devices = Devices(*slot);
    if (devices.empty()) return;
    RemoteDevice* device = devices[input.choose(devices.size())];
    g_doing = device->path + (device->connected ? " disconnects" : " connects");
    Trace();
    if (device->connected) {
        TheDaemon().disconnect_device(*slot->adapter, *device);
    } else {
        TheDaemon().connect_device(*slot->adapter, *device);
        OweTxPower(*slot, *device);
    }
    SettleAndCheck();
}

// A PropertyChanged of any shape, from any path, sent by the daemon itself (the watch follows
// only the daemon's signals).
void PropertyAction(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    Slot* slot = present[input.choose(present.size())];
    std::vector<RemoteDevice*> devices = Devices(*slot);
    std::string path = !devices.empty() && input.choose(4) != 0
                           ? devices[input.choose(devices.size())]->path
                           : PickPath(input);
    MessagePtr signal(dbus_message_new_signal(path.c_str(), kDeviceInterface, "PropertyChanged"));
    CHECK(signal);
    std::string signature =
        addons::testing::FuzzSignature(input, {"sv", "sv", "sv", "s", "", "v", "sb", "ss"});
    if (!addons::testing::AppendFuzzArguments(signal.get(), signature, input,
                                              FuzzWords{{"Connected", "Paired", "Name"}, {"/"}})) {
        return;
    }
    // What the watch makes of it: ("Connected", variant boolean true) from a device of an
    // adapter whose record holds the agent.
    DBusMessageIter args;
    const char* name = nullptr;
    dbus_bool_t connected = FALSE;
    if (dbus_message_iter_init(signal.get(), &args) &&
        dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&args, &name);
        DBusMessageIter variant;
        if (std::strcmp(name, "Connected") == 0 && dbus_message_iter_next(&args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&args, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_message_iter_get_basic(&variant, &connected);
            }
        }
    }
    g_doing = "PropertyChanged (" + signature + ") " + (name ? name : "") + " from " + path +
              (connected ? ", connected" : "");
    Trace();
    if (connected) {
        for (Slot* each : PresentSlots()) {
            if (RemoteDevice* device = each->adapter->find_device_by_path(path)) {
                OweTxPower(*each, *device);
            }
        }
    }
    TheDaemon().bus().send(signal.get());
    SettleAndCheck();
}

void DeviceAction(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    Slot* slot = present[input.choose(present.size())];
    std::vector<RemoteDevice*> devices = Devices(*slot);
    if (devices.empty()) return;
    RemoteDevice* device = devices[input.choose(devices.size())];
    const uint8_t what = input.byte();
    g_doing = device->path + " changes (" + std::to_string(what % 4) + ")";
    Trace();
    switch (what % 4) {
    case 0: {
        const uint16_t ccc = PickHandle(input, slot);
        const uint16_t value = input.byte() % 4 == 0 ? input.number<uint16_t>() : input.byte() % 4;
        slot->adapter->gatt().client_configs().set(device->address, ccc, value);
        break;
    }
    case 1: device->indication_status = input.byte() % 2 == 0 ? 0 : input.byte(); break;
    case 2:
        TheDaemon().set_tx_power(*slot->adapter, *device, static_cast<int8_t>(input.byte()));
        break;
    default: {
        SetLink(*slot, *device, input.byte());
        break;
    }
    }
}

void GattStateAction(FuzzInput& input) {
    std::vector<Slot*> present = PresentSlots();
    Slot* slot = present[input.choose(present.size())];
    GattServer& server = slot->adapter->gatt();
    switch (input.choose(3)) {
    case 0: server.stop(); break;
    case 1: server.start(true); break;
    default: server.start(false); break;
    }
    slot->state = server.state();
    g_doing = slot->name + " server " + addons::bluetoothd::GattStateName(slot->state);
    Trace();
    CheckDatabases();
}

// The extra adapter comes with one connected Low Energy device.
void AdapterAction() {
    Slot& extra = TheWorld().slots[2];
    g_doing = extra.adapter ? "hci2 goes" : "hci2 comes";
    Trace();
    if (extra.adapter) {
        RemoveAdapter(extra);
    } else {
        AddAdapter(extra);
        RemoteDevice device;
        device.address = "AA:BB:CC:DD:02:00";
        CHECK(!TheDaemon().add_device(*extra.adapter, device));
        RemoteDevice* added = extra.adapter->find_device(device.address);
        TheDaemon().set_device_link(*extra.adapter, *added, LinkKind::kLePublic, 2);
        TheDaemon().connect_device(*extra.adapter, *added);
        OweTxPower(extra, *added);
    }
    SettleAndCheck();
}

// ---- Each input ---------------------------------------------------------------------------

// The input's devices (three on each of hci0 and hci1, their links, levels, indication answers
// and connections) on fresh GATT servers; the extra adapter goes, and comes back only if an
// input adds it. Devices stay from one input to the next, so that only what changes makes
// traffic.
void Reset(FuzzInput& input) {
    World& world = TheWorld();
    SettleAndCheck();
    if (world.slots[2].adapter) RemoveAdapter(world.slots[2]);
    for (size_t s = 0; s < 2; ++s) {
        Slot& slot = world.slots[s];
        if (!slot.adapter) AddAdapter(slot);
        GattServer& server = slot.adapter->gatt();
        std::vector<uint32_t> records;
        for (const auto& record : server.sdp_records()) records.push_back(record.record);
        for (uint32_t record : records) server.free_sdp(record);
        server.queue().clear_deliveries();
        const uint8_t state = input.byte();
        if (state % 8 == 6) {
            server.start(true);
        } else if (state % 8 == 7) {
            server.stop();
        } else {
            server.start(false);
        }
        slot.state = server.state();
    }
    for (size_t s = 0; s < 2; ++s) {
        Slot& slot = world.slots[s];
        for (size_t d = 0; d < kDevicesPerAdapter; ++d) {
            char address[18];
            std::snprintf(address, sizeof address, "AA:BB:CC:DD:%02zX:%02zX", s, d);
            if (!slot.adapter->find_device(address)) {
                RemoteDevice device;
                device.address = address;
                CHECK(!TheDaemon().add_device(*slot.adapter, device));
            }
            RemoteDevice* device = slot.adapter->find_device(address);
            const uint8_t link = input.byte();
            SetLink(slot, *device, link);
            TheDaemon().set_tx_power(*slot.adapter, *device, static_cast<int8_t>(input.byte()));
            device->indication_status = (link & 0x40) ? input.byte() : 0;
            const bool connected = !(link & 0x80);
            if (connected && !device->connected) {
                TheDaemon().connect_device(*slot.adapter, *device);
                OweTxPower(slot, *device);
            } else if (!connected && device->connected) {
                TheDaemon().disconnect_device(*slot.adapter, *device);
            }
        }
    }
    SettleAndCheck();
}

// The registered world an input may ask for: client 0 on hci0 with the agent "/fuzz/agent".
void Register() {
    World& world = TheWorld();
    Slot& slot = world.slots[0];
    MessagePtr message(
        dbus_message_new_method_call(kBusName, slot.adapter->path().c_str(), kVexa, "Register"));
    const char* path = kAgentPath;
    dbus_message_append_args(message.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    Sent sent;
    sent.client = 0;
    sent.path = slot.adapter->path();
    sent.interface = kVexa;
    sent.member = "Register";
    DeliverAndCheck(sent, message.get());
    CHECK(world.registration.registered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const uint8_t setup = input.byte();
    Reset(input);
    static const bool teardown_registered = std::atexit(DestroyWorld) == 0;
    CHECK(teardown_registered);
    if ((setup & 1) && !TheWorld().registration.registered) Register();
    for (int i = 0; i < kMaxActions && !input.empty(); ++i) {
        switch (input.choose(16)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6: CallAction(input); break;
        case 7:
        case 8: ReadAction(input); break;
        case 9: WriteAction(input); break;
        case 10: ConnectAction(input); break;
        case 11: PropertyAction(input); break;
        case 12:
        case 13: DeviceAction(input); break;
        case 14: GattStateAction(input); break;
        default: AdapterAction(); break;
        }
    }
    SettleAndCheck();
    return 0;
}
