#include "gatt_fuzz_world.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "fuzz_check.h"
#include "fuzz_dbus_arguments.h"
#include "gatt_oracle.h"

namespace addons::plugin_fuzz {

namespace {

using bluetoothd::LinkKind;
using bluetoothd::RemoteDevice;
using testing::FuzzInput;
using testing::FuzzWords;

constexpr char kBusName[] = "org.bluez";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kInvalidArguments[] = "org.bluez.Error.InvalidArguments";
constexpr size_t kDevicesPerAdapter = 3;

// Members of the daemon's own interfaces on the paths a call may take: a call must not wander
// into them (pairing, agents), as they are not the plug-in's.
const char* const kDaemonMembers[] = {"RegisterAgent", "UnregisterAgent", "CreatePairedDevice",
                                      "GetProperties", "DefaultAdapter",  "FindAdapter",
                                      "ListAdapters"};

std::string valid_or(FuzzInput& input, dbus_bool_t (*valid)(const char*, DBusError*),
                     const std::string& fallback) {
    std::string text = input.text();
    return text.size() == std::strlen(text.c_str()) && valid(text.c_str(), nullptr) ? text
                                                                                    : fallback;
}

bool is_daemon_member(const std::string& member) {
    return std::any_of(std::begin(kDaemonMembers), std::end(kDaemonMembers),
                       [&](const char* m) { return member == m; });
}

}  // namespace

bool is_error_reply(DBusMessage* reply, const char* name) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
           dbus_message_is_error(reply, name);
}

bool is_return_reply(DBusMessage* reply, const char* signature) {
    return dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
           dbus_message_has_signature(reply, signature);
}

GattFuzzWorld::GattFuzzWorld(Options options) : options_(std::move(options)) {
    host_ = FuzzHost::start(options_.plugin_dir, 2);
    FUZZ_CHECK(host_);
    slots_ = {{"hci0", "00:11:22:33:44:00"},
              {"hci1", "00:11:22:33:44:01"},
              {"hci2", "00:11:22:33:44:02"}};
}

GattFuzzWorld::~GattFuzzWorld() = default;

std::vector<FuzzAdapter*> GattFuzzWorld::present() {
    std::vector<FuzzAdapter*> present;
    for (auto& slot : slots_) {
        if (slot.adapter) present.push_back(&slot);
    }
    return present;
}

FuzzAdapter* GattFuzzWorld::adapter_at(const std::string& path) {
    for (FuzzAdapter* adapter : present()) {
        if (adapter->adapter->path() == path) return adapter;
    }
    return nullptr;
}

std::vector<RemoteDevice*> GattFuzzWorld::devices(FuzzAdapter& adapter) {
    std::vector<RemoteDevice*> devices;
    for (const auto& entry : adapter.adapter->devices()) {
        devices.push_back(adapter.adapter->find_device(entry.first));
    }
    return devices;
}

void GattFuzzWorld::add(FuzzAdapter& adapter) {
    auto added = daemon().add_adapter(adapter.name, adapter.address);
    FUZZ_CHECK(added.ok());
    adapter.adapter = *added;
    adapter.id = next_id_++;
    adapter.state = bluetoothd::GattState::kNormal;
    if (options_.server_changed) options_.server_changed(adapter);
}

void GattFuzzWorld::remove(FuzzAdapter& adapter) {
    if (options_.removing) options_.removing(adapter);
    daemon().remove_adapter(adapter.adapter);
    adapter.adapter = nullptr;
}

void GattFuzzWorld::connect(FuzzAdapter& adapter, RemoteDevice& device) {
    daemon().connect_device(*adapter.adapter, device);
    if (options_.connected) options_.connected(adapter, device);
}

void GattFuzzWorld::set_link(bluetoothd::Daemon& daemon, FuzzAdapter& adapter, RemoteDevice& device,
                             uint8_t link) {
    static const LinkKind kLinks[] = {LinkKind::kLePublic, LinkKind::kLeRandom, LinkKind::kBrEdr};
    daemon.set_device_link(*adapter.adapter, device, kLinks[(link & 3) % 3],
                           1 + ((link >> 2) & 3) % 3);
}

void GattFuzzWorld::settle() {
    FUZZ_CHECK(host_->settle());
}

void GattFuzzWorld::check_servers() {
    for (FuzzAdapter* adapter : present()) {
        FUZZ_CHECK(adapter->adapter->gatt().state() == adapter->state);
        const std::string fault = malformed(*adapter->adapter);
        if (!fault.empty()) doing_more(" -- " + fault);
        FUZZ_CHECK(fault.empty());
    }
}

std::map<FuzzAdapter*, GattCopy> GattFuzzWorld::copy_all() {
    std::map<FuzzAdapter*, GattCopy> all;
    for (FuzzAdapter* adapter : present()) all.emplace(adapter, copy_gatt(*adapter->adapter));
    return all;
}

void GattFuzzWorld::reset(FuzzInput& input) {
    doing("reset");
    settle();
    if (slots_[2].adapter) remove(slots_[2]);
    for (size_t s = 0; s < 2; ++s) {
        FuzzAdapter& slot = slots_[s];
        if (!slot.adapter) add(slot);
        bluetoothd::GattServer& server = slot.adapter->gatt();
        std::vector<uint32_t> records;
        for (const auto& record : server.sdp_records()) records.push_back(record.record);
        for (uint32_t record : records) server.free_sdp(record);
        server.queue().clear_deliveries();
        const uint8_t state = input.byte() % 8;
        if (state == 6) {
            server.start(true);
        } else if (state == 7) {
            server.stop();
        } else {
            server.start(false);
        }
        slot.state = server.state();
        if (options_.server_changed) options_.server_changed(slot);
    }
    // Devices stay from one input to the next: only what changes makes traffic.
    for (size_t s = 0; s < 2; ++s) {
        FuzzAdapter& slot = slots_[s];
        for (size_t d = 0; d < kDevicesPerAdapter; ++d) {
            char address[18];
            std::snprintf(address, sizeof address, "AA:BB:CC:DD:%02zX:%02zX", s, d);
            if (!slot.adapter->find_device(address)) {
                RemoteDevice device;
                device.address = address;
                FUZZ_CHECK(daemon().add_device(*slot.adapter, device).ok());
            }
            RemoteDevice* device = slot.adapter->find_device(address);
            const uint8_t link = input.byte();
            set_link(daemon(), slot, *device, link);
            daemon().set_tx_power(*slot.adapter, *device, static_cast<int8_t>(input.byte()));
            device->indication_status = (link & 0x40) ? input.byte() : 0;
            const bool connected = !(link & 0x80);
            if (connected && !device->connected) {
                connect(slot, *device);
            } else if (!connected && device->connected) {
                daemon().disconnect_device(*slot.adapter, *device);
            }
        }
    }
    settle();
    check_servers();
    done();
}

std::string GattFuzzWorld::pick_path(FuzzInput& input) {
    std::vector<FuzzAdapter*> adapters = present();
    const size_t choice = input.choose(10);
    const bool plugin_object = choice < 7;
    if (plugin_object || choice == 7) {
        if (plugin_object == options_.on_root) return "/";
        return adapters[input.choose(adapters.size())]->adapter->path();
    }
    if (choice == 8) {
        FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
        auto all = devices(*adapter);
        if (!all.empty()) return all[input.choose(all.size())]->path;
        return "/org/bluez";
    }
    std::string path = valid_or(input, dbus_validate_path, "/");
    // The stand-in's control object is the test harness, not the daemon under test.
    if (path.compare(0, 14, "/org/bluez/sim") == 0) path = "/";
    return path;
}

MessagePtr GattFuzzWorld::build_call(FuzzInput& input, size_t app, SentCall* sent) {
    const uint8_t flags = input.byte();
    sent->client = flags % 4 == 0 ? 1 - app : app;
    sent->path = pick_path(input);
    if (input.choose(10) < 9) {
        sent->interface = options_.interface;
    } else {
        static const char* const kOthers[] = {"org.bluez.Adapter", kIntrospectable,
                                              "org.bluez.vexa_agent", DBUS_INTERFACE_PEER};
        const size_t other = input.choose(5);
        sent->interface = other < 4 ? kOthers[other]
                                    : valid_or(input, dbus_validate_interface, options_.interface);
    }
    const size_t count = options_.methods.size();
    const size_t member = input.choose(count + 3);
    sent->method = -1;
    if (member < count) {
        sent->member = options_.methods[member].name;
        sent->method = static_cast<int>(member);
    } else if (member == count) {
        sent->member = "Introspect";
    } else if (member == count + 1) {
        sent->member = "Ping";
    } else {
        sent->member = valid_or(input, dbus_validate_member, "Nope");
        if (is_daemon_member(sent->member)) sent->member = "Nope";
        for (size_t m = 0; m < count; ++m) {
            if (sent->member == options_.methods[m].name) sent->method = static_cast<int>(m);
        }
    }
    if (sent->interface == DBUS_INTERFACE_PEER && sent->member != "Ping") sent->member = "Ping";
    const bool generic = input.choose(6) == 0;
    sent->structured = !generic && member < count;
    sent->type = generic && (flags & 0x08) && sent->interface != DBUS_INTERFACE_PEER
                     ? DBUS_MESSAGE_TYPE_SIGNAL
                     : DBUS_MESSAGE_TYPE_METHOD_CALL;

    MessagePtr message;
    if (sent->type == DBUS_MESSAGE_TYPE_SIGNAL) {
        message.reset(dbus_message_new_signal(sent->path.c_str(), sent->interface.c_str(),
                                              sent->member.c_str()));
        if (message) dbus_message_set_destination(message.get(), kBusName);
    } else {
        message.reset(dbus_message_new_method_call(kBusName, sent->path.c_str(),
                                                   sent->interface.c_str(), sent->member.c_str()));
    }
    FUZZ_CHECK(message);
    if (sent->structured) return message;

    std::vector<std::string> usual;
    for (const auto& m : options_.methods) usual.push_back(m.signature);
    usual.insert(usual.end(), {"s", "ay", "qayuuay", "v"});
    const std::string signature = testing::fuzz_signature(input, usual);
    std::vector<std::string> strings = {bluetoothd::kAnyPeer, "", "small", "LARGE1", "Battery",
                                        "00:11:22:33:44:55"};
    std::vector<std::string> paths = {"/fuzz/agent", "/"};
    if (FuzzAdapter* near = adapter_at(sent->path)) {
        for (RemoteDevice* device : devices(*near)) {
            strings.push_back(device->address);
            paths.push_back(device->path);
        }
    }
    if (!testing::append_fuzz_arguments(message.get(), signature, input,
                                        FuzzWords{strings, paths})) {
        return nullptr;
    }
    return message;
}

uint16_t GattFuzzWorld::pick_handle(FuzzInput& input, const FuzzAdapter* near) {
    std::vector<uint16_t> handles;
    if (near && near->adapter) {
        for (const attribute* record : near->adapter->gatt().database().records()) {
            handles.push_back(record->handle);
        }
    }
    const uint8_t choice = input.byte() % 8;
    const uint8_t pick = input.byte();
    switch (choice) {
    case 0: return 0;
    case 1: return input.number<uint16_t>();
    case 2:
    case 3: return handles.empty() ? pick : handles[pick % handles.size()];
    case 4: return handles.empty() ? 0xFFFF : static_cast<uint16_t>(handles.back() + pick % 4);
    case 5: return handles.empty() ? 1 : static_cast<uint16_t>(handles[pick % handles.size()] + 1);
    case 6: return 0xFFFF;
    default: return static_cast<uint16_t>(1 + pick % 0x70);
    }
}

std::vector<uint8_t> GattFuzzWorld::pick_bytes(FuzzInput& input) {
    size_t length;
    switch (input.byte() % 8) {
    case 0: length = 0; break;
    case 6: length = 2; break;
    case 7: length = 513 + input.byte(); break;  // more than an ATT value holds
    default: length = 1 + input.byte() % 24; break;
    }
    std::vector<uint8_t> bytes(length);
    for (auto& b : bytes) b = input.byte();
    return bytes;
}

std::string GattFuzzWorld::pick_address(FuzzInput& input, FuzzAdapter* near) {
    const uint8_t choice = input.byte() % 8;
    const uint8_t pick = input.byte();
    std::vector<RemoteDevice*> all = near ? devices(*near) : std::vector<RemoteDevice*>{};
    switch (choice) {
    case 0:
    case 1: return bluetoothd::kAnyPeer;
    case 2:
    case 3:
    case 4: {
        if (all.empty()) return bluetoothd::kAnyPeer;
        std::string address = all[pick % all.size()]->address;
        if (pick & 0x80) {
            std::transform(address.begin(), address.end(), address.begin(),
                           [](unsigned char c) { return std::tolower(c); });
        }
        return address;
    }
    case 5: return "AA:BB:CC:DD:EE:FF";
    case 6: {
        static const char* const kNotAddresses[] = {"", "00:11:22:33:44", "GG:11:22:33:44:55",
                                                    "00:11:22:33:44:55:66", "00-11-22-33-44-55"};
        return kNotAddresses[pick % std::size(kNotAddresses)];
    }
    default: return valid_or(input, dbus_validate_utf8, "");
    }
}

std::string GattFuzzWorld::pick_text(FuzzInput& input) {
    if (input.byte() % 4 == 0) return "";
    std::string text = input.text(64);
    if (text.find('\0') != std::string::npos || !dbus_validate_utf8(text.c_str(), nullptr)) {
        return "Battery";
    }
    return text;
}

std::optional<GattFuzzWorld::Remote> GattFuzzWorld::pick_remote(FuzzInput& input) {
    std::vector<FuzzAdapter*> adapters = present();
    FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
    std::vector<RemoteDevice*> all = devices(*adapter);
    if (all.empty()) return std::nullopt;
    RemoteDevice* device = all[input.choose(all.size())];
    return Remote{adapter, device, pick_handle(input, adapter)};
}

uint16_t GattFuzzWorld::pick_offset(FuzzInput& input) {
    const uint8_t choice = input.byte() % 8;
    if (choice < 5) return 0;
    if (choice < 7) return static_cast<uint16_t>(22 * (choice - 4));
    return input.number<uint16_t>() % 64;
}

void GattFuzzWorld::connect_step(FuzzInput& input) {
    std::vector<FuzzAdapter*> adapters = present();
    FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
    std::vector<RemoteDevice*> all = devices(*adapter);
    if (all.empty()) return;
    RemoteDevice* device = all[input.choose(all.size())];
    doing(device->path + (device->connected ? " disconnects" : " connects"));
    if (device->connected) {
        daemon().disconnect_device(*adapter->adapter, *device);
    } else {
        connect(*adapter, *device);
    }
    done();
}

void GattFuzzWorld::device_step(FuzzInput& input) {
    std::vector<FuzzAdapter*> adapters = present();
    FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
    std::vector<RemoteDevice*> all = devices(*adapter);
    if (all.empty()) return;
    RemoteDevice* device = all[input.choose(all.size())];
    const uint8_t what = input.byte() % 5;
    switch (what) {
    case 0: {
        const uint16_t ccc = pick_handle(input, adapter);
        const uint16_t value = input.byte() % 4 == 0 ? input.number<uint16_t>() : input.byte() % 4;
        adapter->adapter->gatt().client_configs().set(device->address, ccc, value);
        doing(device->path + " configures " + std::to_string(ccc) + " to " + std::to_string(value));
        break;
    }
    case 1:
        device->indication_status = input.byte() % 2 == 0 ? 0 : input.byte();
        doing(device->path + " answers indications with " +
              std::to_string(device->indication_status));
        break;
    case 2:
        daemon().set_tx_power(*adapter->adapter, *device, static_cast<int8_t>(input.byte()));
        doing(device->path + " transmits at " + std::to_string(device->tx_power));
        break;
    case 3:
        set_link(daemon(), *adapter, *device, input.byte());
        doing(device->path + " has link " + bluetoothd::link_kind_name(device->link) +
              ", security " + std::to_string(device->security));
        break;
    default: {
        // Out of range and back, disconnected, with a link of the input's. The daemon is given
        // the device's own address, as an in-process caller would.
        const std::string address = device->address;
        doing(device->path + " leaves and comes back");
        FUZZ_CHECK(daemon().remove_device(*adapter->adapter, device->address).ok());
        RemoteDevice again;
        again.address = address;
        FUZZ_CHECK(daemon().add_device(*adapter->adapter, again).ok());
        set_link(daemon(), *adapter, *adapter->adapter->find_device(address), input.byte());
        break;
    }
    }
    done();
}

void GattFuzzWorld::gatt_state_step(FuzzInput& input) {
    std::vector<FuzzAdapter*> adapters = present();
    FuzzAdapter* adapter = adapters[input.choose(adapters.size())];
    bluetoothd::GattServer& server = adapter->adapter->gatt();
    switch (input.choose(3)) {
    case 0: server.stop(); break;
    case 1: server.start(true); break;
    default: server.start(false); break;
    }
    adapter->state = server.state();
    if (options_.server_changed) options_.server_changed(*adapter);
    doing(adapter->name + " server " + bluetoothd::gatt_state_name(adapter->state));
    check_servers();
    done();
}

void GattFuzzWorld::adapter_step() {
    FuzzAdapter& extra = slots_[2];
    doing(extra.adapter ? "hci2 goes" : "hci2 comes");
    if (extra.adapter) {
        remove(extra);
    } else {
        // With one connected Low Energy device.
        add(extra);
        RemoteDevice device;
        device.address = "AA:BB:CC:DD:02:00";
        FUZZ_CHECK(daemon().add_device(*extra.adapter, device).ok());
        RemoteDevice* added = extra.adapter->find_device(device.address);
        daemon().set_device_link(*extra.adapter, *added, LinkKind::kLePublic, 2);
        connect(extra, *added);
    }
    done();
}

void GattFuzzWorld::take_steps(FuzzInput& input, const std::array<Step, 16>& steps) {
    constexpr int kMaxSteps = 16;
    for (int i = 0; i < kMaxSteps && !input.empty(); ++i) {
        const Step& step = steps[input.choose(steps.size())];
        if (auto* own = std::get_if<void (*)(FuzzInput&)>(&step)) {
            (*own)(input);
            continue;
        }
        switch (std::get<WorldStep>(step)) {
        case WorldStep::kConnect:
            connect_step(input);
            options_.settle_and_check();
            break;
        case WorldStep::kDevice:
            device_step(input);
            options_.settle_and_check();
            break;
        case WorldStep::kGattState:
            gatt_state_step(input);
            options_.check();
            break;
        case WorldStep::kAdapter:
            adapter_step();
            options_.settle_and_check();
            break;
        }
    }
}

std::string GattFuzzWorld::describe(const SentCall& sent, DBusMessage* message) {
    return "client " + std::to_string(sent.client) +
           (sent.type == DBUS_MESSAGE_TYPE_SIGNAL ? " signals " : " calls ") + sent.path + " " +
           sent.interface + "." + sent.member + " (" + dbus_message_get_signature(message) + ")";
}

bool GattFuzzWorld::dispatch_answers(const SentCall& sent, bool on_object, DBusMessage* message,
                                     ExpectedReply* expected) {
    // A signal to the daemon is nobody's business.
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL) return true;
    if (sent.interface == DBUS_INTERFACE_PEER) {
        expected->libdbus = true;
        return true;
    }
    if (sent.method < 0 || !on_object || sent.interface != options_.interface) {
        if (sent.interface == kIntrospectable && sent.member == "Introspect") {
            expected->signature = "s";
        } else if (!daemon().bus().has_object(sent.path)) {
            expected->error = DBUS_ERROR_UNKNOWN_OBJECT;
        } else {
            expected->error = DBUS_ERROR_UNKNOWN_METHOD;
        }
        return true;
    }
    // The dispatch checks the exact signature before any handler runs.
    if (std::strcmp(dbus_message_get_signature(message),
                    options_.methods[static_cast<size_t>(sent.method)].signature) != 0) {
        expected->error = kInvalidArguments;
        return true;
    }
    return false;
}

MessagePtr GattFuzzWorld::deliver(const SentCall& sent, DBusMessage* message,
                                  const ExpectedReply& expected,
                                  const std::function<void()>& between) {
    FuzzClient& from = host_->client(sent.client);
    if (sent.type != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        FUZZ_CHECK(host_->send(from, message));
        return nullptr;
    }
    const std::string what = describe(sent, message);
    MessagePtr reply =
        between ? host_->call_then(from, message, between) : host_->call(from, message);
    doing(what);  // again, after what ran in between
    FUZZ_CHECK(reply);
    FUZZ_CHECK(dbus_message_get_reply_serial(reply.get()) == dbus_message_get_serial(message));
    const char* name = dbus_message_get_error_name(reply.get());
    doing_more(std::string(": ") + (name ? name : dbus_message_get_signature(reply.get())));
    if (expected.libdbus) {
        // libdbus's own answer to the peer interface.
    } else if (!expected.error.empty()) {
        FUZZ_CHECK(is_error_reply(reply.get(), expected.error.c_str()));
    } else {
        FUZZ_CHECK(is_return_reply(reply.get(), expected.signature.c_str()));
    }
    return reply;
}

}  // namespace addons::plugin_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    addons::testing::FuzzInput input(data, size);
    addons::plugin_fuzz::run_input(input);
    return 0;
}
