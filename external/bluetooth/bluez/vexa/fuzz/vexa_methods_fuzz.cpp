// Fuzz target for the vexa plug-in's method handlers and the callbacks they set off, with vexa.so
// loaded into the daemon stand-in of this process (sim/bluetoothd/testing/plugin_fuzz/): every
// message travels over a real bus and reaches the plug-in through the daemon's own
// exact-signature dispatch.
//
// The world (gatt_fuzz_world.h) lives for the process, and so does the registration, which
// nothing undoes while the plug-in is loaded. Each input puts the adapters and their devices in
// order, registers client 0 on hci0 with the agent "/fuzz/agent" when its first byte asks for a
// registered world and nobody registered yet, and then takes up to 16 steps:
// - calls to "org.bluez.vexa" (or beside it) from the registered application or the other
//   client: members of the table with arguments made for them, or a signature and arguments of
//   any shape; now and then a signal;
// - remote devices' reads and writes, the agent answering ReadCB and WriteCB at once (well, with
//   an error, a wrong signature or not at all) from a thread of its own while the daemon's loop
//   blocks on it;
// - device connections and PropertyChanged signals of any shape from the daemon (the plug-in's
//   watch), and the world's other steps.
// After every step the world is checked against what the plug-in promises:
// - every call gets exactly one reply: the error of the registration gate, the sender check,
//   the argument checks or the dispatch's signature check, or the method's return with the value
//   the daemon's state gave (a free run, a sent count, an SDP record);
// - each adapter's database, SDP records, invalidations and deliveries change exactly as the
//   call asked, and not at all when it was refused; records are well formed, callbacks are
//   vexa's own with its record of the adapter holding the attribute;
// - the registration changes only through a successful Register;
// - a remote read or write calls the agent exactly when the attribute has vexa's callbacks and
//   its adapter holds the agent, with the device's path, the handle and the value; the result
//   and the stored value follow the agent's answer; 0x80 when the agent failed or is missing;
// - TxPower reaches the agent once per Low Energy device of the agent's adapter that connects,
//   with its level; IndicationResult once per indication whose first peer is still connected,
//   with the caller's value and the daemon's status; nothing else reaches a client.
// Leaks and memory faults are the sanitizers' to find.
#include <bluetooth/bluetooth.h>
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bt_uuid.h"
#include "dbus_handles.h"
#include "fuzz_check.h"
#include "fuzz_dbus_arguments.h"
#include "fuzz_input.h"
#include "gatt_fuzz_world.h"
#include "gatt_oracle.h"

namespace addons::plugin_fuzz {

const char* const kFuzzTarget = "vexa_methods";

namespace {

using bluetoothd::SdpRecord;
using testing::FuzzWords;

constexpr char kVexa[] = "org.bluez.vexa";
constexpr char kAgentInterface[] = "org.bluez.vexa_agent";
constexpr char kDeviceInterface[] = "org.bluez.Device";
constexpr char kAgentPath[] = "/fuzz/agent";
constexpr uint8_t kAttFailure = 0x80;

constexpr char kInvalidArguments[] = "org.bluez.Error.InvalidArguments";
constexpr char kNotReady[] = "org.bluez.Error.NotReady";
constexpr char kAlreadyExists[] = "org.bluez.Error.AlreadyExists";
constexpr char kFailed[] = "org.bluez.Error.Failed";
constexpr char kNotAuthorized[] = "org.bluez.Error.NotAuthorized";

// The method table of "org.bluez.vexa", in this order.
enum Method {
    kRegister,
    kFindAvailable,
    kAddAttribute,
    kRemoveAttribute,
    kSendNotification,
    kSendIndication,
    kInvalidateCache,
    kRegisterSdp,
    kUnregisterSdp,
};
const std::vector<PluginMethod> kMethods = {
    {"Register", "o"},        {"FindAvailable", "ayq"},      {"AddAttribute", "qayuuayb"},
    {"RemoveAttribute", "q"}, {"SendNotification", "sqqay"}, {"SendIndication", "sqqayu"},
    {"InvalidateCache", ""},  {"RegisterSDPRecord", "qs"},   {"UnregisterSDPRecord", "u"},
};

// ---- The model ----------------------------------------------------------------------------

struct Registration {
    bool registered = false;
    size_t client = 0;
    uint64_t adapter_id = 0;  // the adapter whose record holds the agent; 0 once it is gone
    std::string path;
};

// How the agent answers ReadCB or WriteCB.
struct AgentAnswer {
    enum Kind { kGood, kError, kWrongSignature, kUnknown, kEmpty } kind = kGood;
    std::vector<uint8_t> value;
    uint8_t status = 0;
};

// A call the plug-in owes the agent that has not arrived yet.
struct DueCall {
    std::string member;  // "TxPower" or "IndicationResult"
    std::string device_path;
    uint32_t user_value = 0;
    uint8_t byte = 0;  // the level or the status
};

struct Vexa {
    std::unique_ptr<GattFuzzWorld> world;
    Registration registration;
    const void* image = nullptr;         // where vexa.so is mapped
    btd_attribute_cb read_cb = nullptr;  // vexa's callbacks, once seen
    btd_attribute_cb write_cb = nullptr;
    std::map<uint64_t, void*> records;  // vexa's record of each adapter, once seen
    std::vector<DueCall> due;
    // While a remote read or write runs: the agent's answer, and what it was asked.
    AgentAnswer answer;
    std::vector<std::pair<size_t, MessagePtr>> blocking_calls;
};

using TheVexa = TargetState<Vexa>;

Vexa& the_vexa() {
    return TheVexa::get();
}

bool holds_agent(const FuzzAdapter& adapter) {
    const Registration& r = the_vexa().registration;
    return r.registered && r.adapter_id != 0 && r.adapter_id == adapter.id;
}

bool is_le(const RemoteDevice& device) {
    return device.link != LinkKind::kBrEdr;
}

// The plug-in's watch sees the daemon's Connected=true: a TxPower is owed for a connected Low
// Energy device of the adapter whose record holds the agent.
void owe_tx_power(FuzzAdapter& adapter, const RemoteDevice& device) {
    if (!holds_agent(adapter) || !device.connected || !is_le(device)) return;
    the_vexa().due.push_back(
        {"TxPower", device.path, 0, static_cast<uint8_t>(static_cast<int8_t>(device.tx_power))});
}

void owe_indication_result(FuzzAdapter& adapter, const std::vector<std::string>& reached,
                           uint32_t user) {
    // An adapter that went while its indication was pending takes it along unconfirmed, without
    // a device.
    if (!adapter.adapter) return;
    const auto outcome = expect_indication(*adapter.adapter, reached);
    if (!outcome.device || !holds_agent(adapter)) return;
    the_vexa().due.push_back({"IndicationResult", outcome.device->path, user, outcome.status});
}

MessagePtr answer_agent(size_t client, DBusMessage* call) {
    if (!dbus_message_has_interface(call, kAgentInterface)) return nullptr;
    const bool read = dbus_message_has_member(call, "ReadCB");
    if (!read && !dbus_message_has_member(call, "WriteCB")) {
        // TxPower and IndicationResult: answered, not looked at.
        return MessagePtr(dbus_message_new_method_return(call));
    }
    Vexa& vexa = the_vexa();
    vexa.blocking_calls.emplace_back(client, MessagePtr(dbus_message_ref(call)));
    const Registration& r = vexa.registration;
    if (!r.registered || r.client != client || !dbus_message_has_path(call, r.path.c_str())) {
        return nullptr;
    }
    const AgentAnswer& a = vexa.answer;
    MessagePtr reply;
    switch (a.kind) {
    case AgentAnswer::kGood:
    case AgentAnswer::kWrongSignature: {
        reply.reset(dbus_message_new_method_return(call));
        const uint8_t* bytes = a.value.data();
        const int length = static_cast<int>(a.value.size());
        const bool good = a.kind == AgentAnswer::kGood;
        // The read's reply ("ayy") for a write and the write's ("y") for a read, with more.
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

const void* image_of(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

void check();
void settle_and_check();

void start_vexa() {
    if (TheVexa::made()) return;
    Vexa& state = TheVexa::make();
    GattFuzzWorld::Options options;
    options.plugin_dir = VEXA_PLUGIN_DIR;
    options.interface = kVexa;
    options.methods = kMethods;
    options.connected = [](FuzzAdapter& adapter, const RemoteDevice& device) {
        owe_tx_power(adapter, device);
    };
    options.removing = [](FuzzAdapter& adapter) {
        Vexa& vexa = the_vexa();
        vexa.records.erase(adapter.id);
        if (vexa.registration.adapter_id == adapter.id) vexa.registration.adapter_id = 0;
    };
    options.check = check;
    options.settle_and_check = settle_and_check;
    state.world = std::make_unique<GattFuzzWorld>(std::move(options));
    void* vexa = dlopen(VEXA_PLUGIN_DIR "/vexa.so", RTLD_NOW | RTLD_NOLOAD);
    FUZZ_CHECK(vexa);
    state.image = image_of(dlsym(vexa, "bluetooth_plugin_desc"));
    dlclose(vexa);
    FUZZ_CHECK(state.image);
    for (size_t c = 0; c < 2; ++c) {
        state.world->host().client(c).set_answer(
            [c](DBusMessage* call) { return answer_agent(c, call); });
    }
}

GattFuzzWorld& the_world() {
    return *the_vexa().world;
}

// ---- Checks between steps -----------------------------------------------------------------

bool is_vexa_callback(btd_attribute_cb callback) {
    return callback && image_of(reinterpret_cast<const void*>(callback)) == the_vexa().image;
}

// Every callback is vexa's pair with vexa's record of the adapter that holds the attribute; no
// two adapters share a record.
void check_callbacks() {
    Vexa& vexa = the_vexa();
    for (FuzzAdapter* adapter : the_world().present()) {
        for (const attribute* record : adapter->adapter->gatt().database().records()) {
            if (!record->read_cb && !record->write_cb) {
                FUZZ_CHECK(record->cb_user_data == nullptr);
                continue;
            }
            FUZZ_CHECK(is_vexa_callback(record->read_cb) && is_vexa_callback(record->write_cb));
            FUZZ_CHECK(record->read_cb != record->write_cb);
            if (!vexa.read_cb) {
                vexa.read_cb = record->read_cb;
                vexa.write_cb = record->write_cb;
            }
            FUZZ_CHECK(record->read_cb == vexa.read_cb && record->write_cb == vexa.write_cb);
            FUZZ_CHECK(record->cb_user_data != nullptr);
            auto known = vexa.records.emplace(adapter->id, record->cb_user_data).first;
            FUZZ_CHECK(record->cb_user_data == known->second);
        }
    }
    std::vector<void*> records;
    for (const auto& entry : vexa.records) records.push_back(entry.second);
    std::sort(records.begin(), records.end());
    FUZZ_CHECK(std::adjacent_find(records.begin(), records.end()) == records.end());
}

// Every agent call that arrived is one the plug-in owed, to the registered application's agent.
void check_agent_traffic() {
    Vexa& vexa = the_vexa();
    for (size_t c = 0; c < 2; ++c) {
        for (const auto& message : the_world().host().client(c).take_received()) {
            if (dbus_message_get_type(message.get()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
            const Registration& r = vexa.registration;
            const char* member = dbus_message_get_member(message.get());
            doing(std::string("client ") + std::to_string(c) + " gets " + member);
            FUZZ_CHECK(r.registered && r.client == c);
            FUZZ_CHECK(dbus_message_has_path(message.get(), r.path.c_str()));
            FUZZ_CHECK(dbus_message_has_interface(message.get(), kAgentInterface));
            // Reads' and writes' calls are checked by the access that made them.
            if (std::strcmp(member, "ReadCB") == 0 || std::strcmp(member, "WriteCB") == 0) {
                continue;
            }
            const char* device = nullptr;
            dbus_uint32_t user_value = 0;
            uint8_t byte = 0;
            if (std::strcmp(member, "TxPower") == 0) {
                FUZZ_CHECK(dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_OBJECT_PATH,
                                                 &device, DBUS_TYPE_BYTE, &byte,
                                                 DBUS_TYPE_INVALID));
            } else {
                FUZZ_CHECK(std::strcmp(member, "IndicationResult") == 0);
                FUZZ_CHECK(dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_OBJECT_PATH,
                                                 &device, DBUS_TYPE_UINT32, &user_value,
                                                 DBUS_TYPE_BYTE, &byte, DBUS_TYPE_INVALID));
            }
            doing_more(std::string(" for ") + device + " (" + std::to_string(user_value) + ", " +
                       std::to_string(byte) + ")");
            done();
            auto owed = std::find_if(vexa.due.begin(), vexa.due.end(), [&](const DueCall& d) {
                return d.member == member && d.device_path == device &&
                       d.user_value == user_value && d.byte == byte;
            });
            FUZZ_CHECK(owed != vexa.due.end());
            vexa.due.erase(owed);
        }
    }
    FUZZ_CHECK(vexa.blocking_calls.empty());
}

void check() {
    the_world().check_servers();
    check_callbacks();
    check_agent_traffic();
}

// Settles, then everything owed must have arrived.
void settle_and_check() {
    the_world().settle();
    check();
    FUZZ_CHECK(the_vexa().due.empty());
}

void check_same(const GattCopy& expected, FuzzAdapter& adapter) {
    const std::string difference = gatt_difference(expected, *adapter.adapter);
    if (!difference.empty()) doing_more(" -- " + difference);
    FUZZ_CHECK(difference.empty());
}

// ---- What calls must answer and do ----------------------------------------------------------

std::optional<uint32_t> reply_number(DBusMessage* reply, int type) {
    dbus_uint32_t u = 0;
    dbus_uint16_t q = 0;
    const bool ok = type == DBUS_TYPE_UINT16
                        ? dbus_message_get_args(reply, nullptr, type, &q, DBUS_TYPE_INVALID)
                        : dbus_message_get_args(reply, nullptr, type, &u, DBUS_TYPE_INVALID);
    if (!ok) return std::nullopt;
    return type == DBUS_TYPE_UINT16 ? q : u;
}

std::string error_text_of(DBusMessage* reply) {
    const char* text = nullptr;
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return "";
    }
    return text;
}

bool valid_uuid_size(int size) {
    return size == 2 || size == 16;
}

bt_uuid_t uuid_of(const uint8_t* bytes, int size) {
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

std::optional<std::string> canonical_address(const char* text) {
    bdaddr_t address;
    if (str2ba(text, &address) != 0) return std::nullopt;
    char canonical[18];
    ba2str(&address, canonical);
    return std::string(canonical);
}

// Arguments as the handler reads them.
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

struct Expectation {
    ExpectedReply reply;
    std::string error_text;  // of an error reply, checked when not empty
    std::function<void(DBusMessage*)> check_value;
    std::function<void(DBusMessage*)> after;  // model changes once the call went through
    std::map<FuzzAdapter*, GattCopy> state;
    FuzzAdapter* callbacks_added = nullptr;  // an attribute added with vexa's callbacks
    uint16_t callbacks_handle = 0;
    bool settle = false;  // an indication's result is owed
};

// The daemon's dispatch and the plug-in's handlers, from the outside.
Expectation expect_of(const SentCall& sent, DBusMessage* message) {
    Vexa& vexa = the_vexa();
    Registration& reg = vexa.registration;
    Expectation e;
    e.state = the_world().copy_all();
    FuzzAdapter* adapter = the_world().adapter_at(sent.path);
    if (the_world().dispatch_answers(sent, adapter != nullptr, message, &e.reply)) return e;
    const auto method = static_cast<Method>(sent.method);
    Args a;
    if (method == kRegister) {
        FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &a.path,
                                         DBUS_TYPE_INVALID));
        if (reg.registered) {
            e.reply.error = kAlreadyExists;
            return e;
        }
        const std::string path = a.path;
        const size_t client = sent.client;
        const uint64_t id = adapter->id;
        e.after = [&reg, client, id, path](DBusMessage* reply) {
            if (!is_return_reply(reply, "")) return;
            reg.registered = true;
            reg.client = client;
            reg.adapter_id = id;
            reg.path = path;
        };
        return e;
    }
    if (!reg.registered) {
        e.reply.error = kNotReady;
        return e;
    }
    if (reg.client != sent.client) {
        e.reply.error = kNotAuthorized;
        return e;
    }
    GattCopy& mine = e.state.at(adapter);
    GattServer& server = adapter->adapter->gatt();
    switch (method) {
    case kFindAvailable: {
        FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                         &a.bytes, &a.bytes_length, DBUS_TYPE_UINT16, &a.handle,
                                         DBUS_TYPE_INVALID));
        if (a.handle == 0 || !valid_uuid_size(a.bytes_length)) {
            e.reply.error = kInvalidArguments;
            break;
        }
        // The daemon's answer, passed on unchanged: long UUIDs are placed from the top.
        const uint16_t found = server.state() == GattState::kStopped
                                   ? 0
                                   : server.database().find_avail(a.handle, a.bytes_length == 16);
        e.reply.signature = "q";
        e.check_value = [found](DBusMessage* reply) {
            FUZZ_CHECK(reply_number(reply, DBUS_TYPE_UINT16) == found);
        };
        break;
    }
    case kAddAttribute: {
        FUZZ_CHECK(dbus_message_get_args(
            message, nullptr, DBUS_TYPE_UINT16, &a.handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
            &a.bytes, &a.bytes_length, DBUS_TYPE_UINT32, &a.first_u, DBUS_TYPE_UINT32, &a.second_u,
            DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &a.value, &a.value_length, DBUS_TYPE_BOOLEAN, &a.flag,
            DBUS_TYPE_INVALID));
        if (a.handle == 0 || a.first_u > 3 || a.second_u > 3 || !valid_uuid_size(a.bytes_length)) {
            e.reply.error = kInvalidArguments;
            break;
        }
        if (server.state() == GattState::kStopped || mine.attrs.count(a.handle) != 0) {
            e.reply.error = kFailed;
            e.error_text = "attrib_db_add";
            break;
        }
        AttrCopy added;
        added.handle = a.handle;
        added.uuid = uuid_of(a.bytes, a.bytes_length);
        added.read = static_cast<int>(a.first_u);
        added.write = static_cast<int>(a.second_u);
        added.value.assign(a.value, a.value + a.value_length);
        mine.attrs[a.handle] = added;
        if (a.flag) {
            e.callbacks_added = adapter;
            e.callbacks_handle = a.handle;
        }
        break;
    }
    case kRemoveAttribute:
        FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT16, &a.handle,
                                         DBUS_TYPE_INVALID));
        mine.attrs.erase(a.handle);
        break;
    case kSendNotification:
    case kSendIndication: {
        const bool indication = method == kSendIndication;
        FUZZ_CHECK(indication ? dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &a.string,
                                                      DBUS_TYPE_UINT16, &a.handle, DBUS_TYPE_UINT16,
                                                      &a.second, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                                      &a.value, &a.value_length, DBUS_TYPE_UINT32,
                                                      &a.first_u, DBUS_TYPE_INVALID)
                              : dbus_message_get_args(
                                    message, nullptr, DBUS_TYPE_STRING, &a.string, DBUS_TYPE_UINT16,
                                    &a.handle, DBUS_TYPE_UINT16, &a.second, DBUS_TYPE_ARRAY,
                                    DBUS_TYPE_BYTE, &a.value, &a.value_length, DBUS_TYPE_INVALID));
        std::optional<std::string> address = canonical_address(a.string);
        if (!address || a.handle == 0 || a.second == 0 || a.value_length == 0) {
            e.reply.error = kInvalidArguments;
            break;
        }
        const std::vector<std::string> reached =
            reached_peers(*adapter->adapter, *address, a.second, indication ? 0x0002 : 0x0001);
        for (const auto& peer : reached) {
            mine.deliveries.push_back({peer, indication ? "indication" : "notification", a.handle,
                                       std::vector<uint8_t>(a.value, a.value + a.value_length)});
        }
        const uint32_t count = static_cast<uint32_t>(reached.size());
        e.reply.signature = "u";
        e.check_value = [count](DBusMessage* reply) {
            FUZZ_CHECK(reply_number(reply, DBUS_TYPE_UINT32) == count);
        };
        if (indication) {
            // Its result is owed once the loop has completed it.
            e.settle = true;
            const uint32_t user = a.first_u;
            e.after = [adapter, reached, user](DBusMessage*) {
                owe_indication_result(*adapter, reached, user);
            };
        }
        break;
    }
    case kInvalidateCache: ++mine.invalidations; break;
    case kRegisterSdp: {
        FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT16, &a.handle,
                                         DBUS_TYPE_STRING, &a.string, DBUS_TYPE_INVALID));
        if (a.handle == 0 || a.string[0] == '\0') {
            e.reply.error = kInvalidArguments;
            break;
        }
        e.reply.signature = "u";
        auto service = mine.attrs.find(a.handle);
        if (service == mine.attrs.end() || !is_uuid16(service->second.uuid, 0x2800)) {
            e.check_value = [](DBusMessage* reply) {
                FUZZ_CHECK(reply_number(reply, DBUS_TYPE_UINT32) == 0u);
            };
            break;
        }
        // The record's handle is the daemon's to choose: read from the state afterwards.
        mine.sdp.push_back({0, a.handle, a.string});
        break;
    }
    case kUnregisterSdp:
        FUZZ_CHECK(dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &a.first_u,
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

// Delivers one call (or signal) and checks its reply and what it changed; `between`, when
// given, runs right after the daemon dispatched the call, before its loop's timers. True when
// an indication was queued: its result is owed once the loop completes it (settle).
bool deliver_and_check(const SentCall& sent, DBusMessage* message,
                       const std::function<void()>& between = nullptr) {
    doing(GattFuzzWorld::describe(sent, message));
    Expectation e = expect_of(sent, message);

    MessagePtr reply = the_world().deliver(sent, message, e.reply, between);
    if (reply && !e.reply.libdbus) {
        if (!e.reply.error.empty()) {
            if (!e.error_text.empty()) FUZZ_CHECK(error_text_of(reply.get()) == e.error_text);
        } else if (e.check_value) {
            e.check_value(reply.get());
        }
    }
    if (e.after) e.after(reply.get());
    done();

    // Only what the call asked for changed, on any adapter. check_callbacks learns vexa's
    // callbacks and record from the first attribute that has them.
    check();
    if (e.callbacks_added) {
        Vexa& vexa = the_vexa();
        AttrCopy& added = e.state.at(e.callbacks_added).attrs.at(e.callbacks_handle);
        added.read_cb = vexa.read_cb;
        added.write_cb = vexa.write_cb;
        auto record = vexa.records.find(e.callbacks_added->id);
        FUZZ_CHECK(record != vexa.records.end());
        added.data = record->second;
    }
    for (auto& [where, copy] : e.state) {
        if (!where->adapter) continue;  // gone in between
        FuzzAdapter& adapter = *where;
        const auto& now = adapter.adapter->gatt().sdp_records();
        for (auto& record : copy.sdp) {
            if (record.record != 0) continue;
            FUZZ_CHECK(now.size() == copy.sdp.size());
            record.record = now.back().record;
            FUZZ_CHECK(reply_number(reply.get(), DBUS_TYPE_UINT32) == record.record);
        }
        check_same(copy, adapter);
    }
    return e.settle;
}

// ---- Arguments made for the methods ---------------------------------------------------------

std::vector<uint8_t> pick_uuid(FuzzInput& input) {
    switch (input.byte() % 8) {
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

dbus_uint32_t pick_requirement(FuzzInput& input) {
    const uint8_t choice = input.byte() % 8;
    if (choice < 6) return choice % 4;
    if (choice == 6) return 4u + input.byte();
    return input.number<uint32_t>();
}

dbus_uint32_t pick_record(FuzzInput& input) {
    const uint8_t choice = input.byte() % 4;
    if (choice == 0) return 0;
    if (choice == 1) return input.number<uint32_t>();
    std::vector<uint32_t> records;
    for (FuzzAdapter* adapter : the_world().present()) {
        for (const auto& record : adapter->adapter->gatt().sdp_records()) {
            records.push_back(record.record);
        }
    }
    const uint8_t pick = input.byte();
    return records.empty() ? 0x10000u + pick : records[pick % records.size()];
}

bool append_array(DBusMessage* message, const std::vector<uint8_t>& bytes) {
    const uint8_t* data = bytes.data();
    return dbus_message_append_args(message, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data,
                                    static_cast<int>(bytes.size()), DBUS_TYPE_INVALID);
}

bool append_method_arguments(DBusMessage* message, Method method, FuzzInput& input,
                             FuzzAdapter* adapter) {
    GattFuzzWorld& world = the_world();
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
        const uint8_t choice = input.byte() % 4;
        std::string path;
        if (choice == 0) {
            path = "/";
        } else if (choice == 1) {
            path = input.text();
            if (path.size() != std::strlen(path.c_str()) ||
                !dbus_validate_path(path.c_str(), nullptr)) {
                path = kAgentPath;
            }
        } else {
            path = kAgentPath;
        }
        const char* p = path.c_str();
        return dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    }
    case kFindAvailable: {
        const uint8_t choice = input.byte() % 4;
        const dbus_uint16_t count = choice == 0   ? 0
                                    : choice == 1 ? input.number<uint16_t>()
                                                  : 1 + input.byte() % 16;
        return append_array(message, pick_uuid(input)) && q(count);
    }
    case kAddAttribute: {
        const uint16_t handle = world.pick_handle(input, adapter);
        const std::vector<uint8_t> uuid = pick_uuid(input);
        const dbus_uint32_t read = pick_requirement(input);
        const dbus_uint32_t write = pick_requirement(input);
        const std::vector<uint8_t> value = world.pick_bytes(input);
        dbus_bool_t callbacks = input.byte() & 1;
        return q(handle) && append_array(message, uuid) && u(read) && u(write) &&
               append_array(message, value) &&
               dbus_message_append_args(message, DBUS_TYPE_BOOLEAN, &callbacks, DBUS_TYPE_INVALID);
    }
    case kRemoveAttribute: return q(world.pick_handle(input, adapter));
    case kSendNotification:
    case kSendIndication: {
        const std::string address = world.pick_address(input, adapter);
        const uint16_t handle = world.pick_handle(input, adapter);
        const uint16_t ccc = world.pick_handle(input, adapter);
        const std::vector<uint8_t> value = world.pick_bytes(input);
        bool ok = s(address) && q(handle) && q(ccc) && append_array(message, value);
        if (method == kSendIndication) ok = ok && u(input.number<uint32_t>());
        return ok;
    }
    case kInvalidateCache: return true;
    case kRegisterSdp: {
        const uint16_t handle = world.pick_handle(input, adapter);
        return q(handle) && s(world.pick_text(input));
    }
    case kUnregisterSdp: return u(pick_record(input));
    default: return false;
    }
}

void call_step(FuzzInput& input) {
    const Registration& r = the_vexa().registration;
    SentCall sent;
    MessagePtr message = the_world().build_call(input, r.registered ? r.client : 0, &sent);
    if (!message) return;
    if (sent.structured && !append_method_arguments(message.get(), static_cast<Method>(sent.method),
                                                    input, the_world().adapter_at(sent.path))) {
        return;
    }
    // Now and then the extra adapter goes right after the daemon queued its indication, with
    // the indication still pending: it is completed as unconfirmed, without a device, after
    // the plug-in let go of the adapter's record, and the agent hears nothing of it.
    FuzzAdapter& extra = the_world().slot(2);
    std::function<void()> between;
    if (sent.method == kSendIndication && the_world().adapter_at(sent.path) == &extra &&
        input.byte() % 4 == 0) {
        between = [] { the_world().adapter_step(); };
    }
    if (deliver_and_check(sent, message.get(), between) || between) settle_and_check();
}

// ---- Remote reads and writes --------------------------------------------------------------

AgentAnswer pick_answer(FuzzInput& input) {
    static const AgentAnswer::Kind kKinds[] = {AgentAnswer::kGood,    AgentAnswer::kGood,
                                               AgentAnswer::kGood,    AgentAnswer::kGood,
                                               AgentAnswer::kError,   AgentAnswer::kWrongSignature,
                                               AgentAnswer::kUnknown, AgentAnswer::kEmpty};
    AgentAnswer answer;
    answer.kind = kKinds[input.byte() % 8];
    answer.value = the_world().pick_bytes(input);
    const uint8_t status = input.byte() % 4;
    answer.status = status < 2 ? 0 : status == 2 ? kAttFailure : input.byte();
    return answer;
}

// The one ReadCB or WriteCB the access made, if any: to the registered application's agent,
// with the device's path, the handle and (for a write) the attribute's value.
bool take_blocking_call(const char* member, const GattFuzzWorld::Remote& remote,
                        const std::vector<uint8_t>* value) {
    Vexa& vexa = the_vexa();
    std::vector<std::pair<size_t, MessagePtr>> calls;
    calls.swap(vexa.blocking_calls);
    if (calls.empty()) return false;
    FUZZ_CHECK(calls.size() == 1);
    DBusMessage* call = calls.front().second.get();
    const Registration& r = vexa.registration;
    FUZZ_CHECK(r.registered && calls.front().first == r.client);
    FUZZ_CHECK(dbus_message_has_path(call, r.path.c_str()));
    FUZZ_CHECK(dbus_message_has_member(call, member));
    const char* path = nullptr;
    dbus_uint16_t handle = 0;
    const uint8_t* bytes = nullptr;
    int length = 0;
    if (value) {
        FUZZ_CHECK(dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                                         DBUS_TYPE_UINT16, &handle, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE,
                                         &bytes, &length, DBUS_TYPE_INVALID));
        FUZZ_CHECK(std::vector<uint8_t>(bytes, bytes + length) == *value);
    } else {
        FUZZ_CHECK(dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                                         DBUS_TYPE_UINT16, &handle, DBUS_TYPE_INVALID));
    }
    FUZZ_CHECK(remote.device->path == path);
    FUZZ_CHECK(handle == remote.handle);
    return true;
}

void read_step(FuzzInput& input) {
    Vexa& vexa = the_vexa();
    std::optional<GattFuzzWorld::Remote> remote = the_world().pick_remote(input);
    if (!remote) return;
    const uint16_t offset = GattFuzzWorld::pick_offset(input);
    vexa.answer = pick_answer(input);
    FuzzAdapter& adapter = *remote->adapter;
    GattServer& server = adapter.adapter->gatt();
    doing(remote->device->path + " reads " + std::to_string(remote->handle) + " at " +
          std::to_string(offset));
    GattCopy expected = copy_gatt(*adapter.adapter);
    bool asks = false;
    // vexa's read callback: 0x80 without an agent; else the agent's value is stored whatever its
    // status, which is the result; 0x80 for an answer that is not one.
    const auto outcome =
        expect_read(expected, *remote->device, remote->handle, offset,
                    server.client_configs().get(remote->device->address, remote->handle),
                    [&](AttrCopy& attr) -> uint8_t {
                        FUZZ_CHECK(attr.read_cb == vexa.read_cb);
                        if (!holds_agent(adapter)) return kAttFailure;
                        asks = true;
                        if (vexa.answer.kind != AgentAnswer::kGood) return kAttFailure;
                        attr.value = vexa.answer.value;
                        return vexa.answer.status;
                    });

    bluetoothd::AttResult result;
    the_world().host().serve_clients_while(
        [&] { result = server.read(*remote->device, remote->handle, offset); });
    const bool asked = take_blocking_call("ReadCB", *remote, nullptr);
    doing_more(": error " + std::to_string(result.error) + ", " +
               std::to_string(result.value.size()) + " bytes" + (asked ? ", agent asked" : ""));
    done();
    FUZZ_CHECK(asked == asks);
    FUZZ_CHECK(result.error == outcome.error);
    if (outcome.error == 0) FUZZ_CHECK(result.value == outcome.value);
    check_same(expected, adapter);
    check();
}

void write_step(FuzzInput& input) {
    Vexa& vexa = the_vexa();
    std::optional<GattFuzzWorld::Remote> remote = the_world().pick_remote(input);
    if (!remote) return;
    const std::vector<uint8_t> value = the_world().pick_bytes(input);
    vexa.answer = pick_answer(input);
    FuzzAdapter& adapter = *remote->adapter;
    GattServer& server = adapter.adapter->gatt();
    doing(remote->device->path + " writes " + std::to_string(value.size()) + " bytes to " +
          std::to_string(remote->handle));
    GattCopy expected = copy_gatt(*adapter.adapter);
    bool asks = false;
    std::vector<uint8_t> passed;  // what WriteCB carries: the attribute's value after the store
    bool stored = false;
    const uint8_t error = expect_write(
        expected, *remote->device, remote->handle, value,
        [&](AttrCopy& attr) -> uint8_t {
            FUZZ_CHECK(attr.write_cb == vexa.write_cb);
            if (!holds_agent(adapter)) return kAttFailure;
            asks = true;
            passed = attr.value;
            return vexa.answer.kind == AgentAnswer::kGood ? vexa.answer.status : kAttFailure;
        },
        &stored);

    uint8_t result = 0;
    the_world().host().serve_clients_while(
        [&] { result = server.write(*remote->device, remote->handle, value); });
    const bool asked = take_blocking_call("WriteCB", *remote, asks ? &passed : nullptr);
    doing_more(": error " + std::to_string(result) + (asked ? ", agent asked" : ""));
    done();
    FUZZ_CHECK(asked == asks);
    FUZZ_CHECK(result == error);
    auto written = expected.attrs.find(remote->handle);
    if (stored && is_client_configuration(written->second)) {
        FUZZ_CHECK(server.client_configs().get(remote->device->address, remote->handle) ==
                   static_cast<uint16_t>(value[0] | value[1] << 8));
    }
    check_same(expected, adapter);
    check();
}

// ---- The property watch -------------------------------------------------------------------

// A PropertyChanged of any shape, from any path, sent by the daemon itself (the watch follows
// only the daemon's signals): a TxPower is owed for ("Connected", variant boolean true) from a
// connected Low Energy device of the adapter whose record holds the agent.
void property_step(FuzzInput& input) {
    GattFuzzWorld& world = the_world();
    std::vector<FuzzAdapter*> adapters = world.present();
    FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
    std::vector<RemoteDevice*> devices = world.devices(*adapter);
    const std::string path = !devices.empty() && input.choose(4) != 0
                                 ? devices[input.choose(devices.size())]->path
                                 : world.pick_path(input);
    MessagePtr signal(dbus_message_new_signal(path.c_str(), kDeviceInterface, "PropertyChanged"));
    FUZZ_CHECK(signal);
    const std::string signature =
        testing::fuzz_signature(input, {"sv", "sv", "sv", "s", "", "v", "sb", "ss"});
    if (!testing::append_fuzz_arguments(signal.get(), signature, input,
                                        FuzzWords{{"Connected", "Paired", "Name"}, {"/"}})) {
        return;
    }
    DBusMessageIter args;
    const char* name = "";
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
    doing("PropertyChanged (" + signature + ") " + name + " from " + path +
          (connected ? ", connected" : ""));
    done();
    if (connected) {
        for (FuzzAdapter* each : world.present()) {
            if (RemoteDevice* device = each->adapter->find_device_by_path(path)) {
                owe_tx_power(*each, *device);
            }
        }
    }
    world.daemon().bus().send(signal.get());
    settle_and_check();
}

// ---- Each input ---------------------------------------------------------------------------

// The registered world an input may ask for: client 0 on hci0 with the agent "/fuzz/agent".
void register_app() {
    FuzzAdapter& hci0 = the_world().slot(0);
    SentCall sent;
    sent.path = hci0.adapter->path();
    sent.interface = kVexa;
    sent.member = "Register";
    sent.method = kRegister;
    MessagePtr message(
        dbus_message_new_method_call("org.bluez", sent.path.c_str(), kVexa, "Register"));
    const char* path = kAgentPath;
    dbus_message_append_args(message.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    FUZZ_CHECK(!deliver_and_check(sent, message.get()));
    FUZZ_CHECK(the_vexa().registration.registered);
}

}  // namespace

void run_input(FuzzInput& input) {
    start_vexa();
    const uint8_t setup = input.byte();
    the_world().reset(input);
    check();
    FUZZ_CHECK(the_vexa().due.empty());
    // Once the plug-in has built its own state (at its first adapter).
    TheVexa::end_at_exit();
    if ((setup & 1) && !the_vexa().registration.registered) register_app();
    using Step = GattFuzzWorld::WorldStep;
    static const std::array<GattFuzzWorld::Step, 16> kSteps = {
        call_step,     call_step,     call_step,        call_step,
        call_step,     call_step,     call_step,        read_step,
        read_step,     write_step,    Step::kConnect,   property_step,
        Step::kDevice, Step::kDevice, Step::kGattState, Step::kAdapter};
    the_world().take_steps(input, kSteps);
    settle_and_check();
}

}  // namespace addons::plugin_fuzz
