/*
 * Holds the adapters and carries out changes to their agents, devices and links, reporting them
 * through D-Bus signals and log lines. The interface tables published on the bus call back into
 * these members. An adapter or device is taken off in a fixed order: whatever refers to it is let
 * go first, and the object itself is freed after that. The watch on an agent's connection and the
 * timer of a transmit power read hold a path or a number instead of a pointer, and look their
 * target up again when they run.
 */
#include "daemon.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "address.h"
#include "log.h"

namespace addons::bluetoothd {

// The manager and device tables capture the daemon by reference, so it must still exist whenever
// one of their methods is called.
InterfaceTable manager_interface(Daemon& daemon);
InterfaceTable adapter_interface(Daemon& daemon, const std::string& adapter_path);
InterfaceTable device_interface(Daemon& daemon, const std::string& adapter_path,
                                const std::string& address);

namespace {

void emit_path(ObjectLayer& bus, const std::string& from, const char* interface, const char* signal,
               const std::string& path) {
    bus.emit_signal(from, interface, signal, [&](DBusMessage* m) {
        // libdbus takes the address of a char pointer for a path and copies the string, so p only
        // has to last for the call.
        const char* p = path.c_str();
        dbus_message_append_args(m, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    });
}

}  // namespace

bool valid_adapter_name(const std::string& name) {
    // The name becomes an element of the adapter's object path.
    if (name.empty()) return false;
    // Explicit ASCII ranges keep the result independent of the locale, and D-Bus allows just these
    // characters in a path element: "hci0" passes, "hci-0" does not.
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string describe_reply(DBusMessage* reply) {
    if (!reply) return "no reply";
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        // Stays empty when the error carries no string argument, because dbus_message_get_args
        // then fails without setting it.
        const char* text = "";
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        // One log line per event: a message's own line ends are dropped.
        std::string message = text;
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        return std::string("error ") + dbus_message_get_error_name(reply) + " \"" + message + "\"";
    }
    std::string description = "reply (";
    bool first = true;
    // Two arguments a and b give "reply (a, b)"; a reply without arguments gives "reply ()".
    for (const auto& text : describe_arguments(reply)) {
        description += (first ? "" : ", ") + text;
        first = false;
    }
    return description + ")";
}

Daemon::Daemon(ObjectLayer& bus, MainLoop& loop, DaemonOptions options)
    : bus_(bus), loop_(loop), options_(std::move(options)) {}

// The watch callbacks capture this daemon, so they must not stay on the bus after it. Agents are
// sent no Release here; remove_adapter does that.
Daemon::~Daemon() {
    for (auto& adapter : adapters_) {
        if (ObjectLayer::WatchId watch = adapter->clear_agent()) bus_.remove_watch(watch);
    }
}

void Daemon::publish_manager() {
    bus_.add_interface("/", manager_interface(*this));
}

Result<Adapter*, Failure> Daemon::add_adapter(const std::string& name, const std::string& address) {
    auto canonical = canonical_address(address);
    // When both the name and the address are bad, the error names the address.
    if (!valid_adapter_name(name) || !canonical) {
        // The same error as for any bad argument, its text naming which one.
        return unexpected(Failure{"org.bluez.Error.InvalidArguments",
                                  !canonical
                                      ? "Invalid address (six hexadecimal pairs: 00:11:22:33:44:55)"
                                      : "Invalid adapter name (letters, digits and _)"});
    }
    // Either match is a clash. The address is compared in canonical form, so "aa:bb:cc:dd:ee:ff"
    // collides with a stored "AA:BB:CC:DD:EE:FF"; a repeated name would give two adapters the same
    // object path.
    for (const auto& adapter : adapters_) {
        if (adapter->name() == name || adapter->address() == *canonical) {
            return unexpected(Failure{"org.bluez.Error.AlreadyExists", "Adapter already exists"});
        }
    }
    // Process 1234 and name "hci0" give "/org/bluez/1234/hci0".
    std::string path = "/org/bluez/" + std::to_string(getpid()) + "/" + name;
    adapters_.push_back(std::make_unique<Adapter>(name, *canonical, path));
    bus_.add_interface(path, adapter_interface(*this, path));
    log_line("adapter %s added: address %s, path %s", name.c_str(), canonical->c_str(),
             path.c_str());
    emit_path(bus_, "/", kManagerInterface, "AdapterAdded", path);
    // A size of one means the new adapter is also the front entry, which is the default.
    if (adapters_.size() == 1)
        emit_path(bus_, "/", kManagerInterface, "DefaultAdapterChanged", path);
    // The vector stores unique_ptrs, so this pointer survives a reallocation if the observer adds
    // further adapters.
    Adapter* adapter = adapters_.back().get();
    if (observer_) observer_->adapter_added(*adapter);
    return adapter;
}

void Daemon::remove_adapter(Adapter* adapter) {
    auto it = std::find_if(adapters_.begin(), adapters_.end(),
                           [&](const auto& a) { return a.get() == adapter; });
    // The pointer is only compared up to here, so a null or unknown one is ignored without being
    // read.
    if (it == adapters_.end()) return;
    // The layers above (the plug-ins' drivers) let go of the adapter while all of it is there.
    if (observer_) {
        observer_->adapter_removing(*adapter);
        // The observer may have added or removed adapters, which can invalidate the iterator, so
        // the position is searched again.
        it = std::find_if(adapters_.begin(), adapters_.end(),
                          [&](const auto& a) { return a.get() == adapter; });
        if (it == adapters_.end()) return;  // a driver's remove took it away already
    }
    // Must be taken before the erase, after which the front entry is already the next adapter.
    bool was_default = it == adapters_.begin();
    // As on a real removal, the agent learns that it is no longer used.
    release_agent(*adapter, nullptr);
    // Pending reads hold raw pointers to this adapter and its devices, so they have to go before
    // the erase below frees them.
    forget_tx_power_reads(*adapter, nullptr);
    for (const auto& [address, device] : adapter->devices()) {
        if (device.published) bus_.remove_interface(device.path, kDeviceInterface);
    }
    // Copies, because the erase destroys the adapter while the log line and the signal still need
    // both strings.
    std::string path = adapter->path();
    std::string name = adapter->name();
    bus_.remove_interface(path, kAdapterInterface);
    adapters_.erase(it);
    log_line("adapter %s removed", name.c_str());
    emit_path(bus_, "/", kManagerInterface, "AdapterRemoved", path);
    // With adapters A, B and C in that order, removing A announces B as the default, while
    // removing B or C announces nothing. Removing the last adapter sends no new default either.
    if (was_default && !adapters_.empty()) {
        emit_path(bus_, "/", kManagerInterface, "DefaultAdapterChanged", adapters_.front()->path());
    }
}

// Working from the back keeps the default adapter until last, so the removals do not announce one
// new default after another.
void Daemon::remove_all_adapters() {
    while (!adapters_.empty()) remove_adapter(adapters_.back().get());
}

Adapter* Daemon::find_adapter(const std::string& pattern) {
    if (pattern.empty()) return adapters_.empty() ? nullptr : adapters_.front().get();
    // Names must match exactly, addresses in any case. A valid name cannot contain a colon, so a
    // text never matches one adapter by name and another by address.
    for (const auto& adapter : adapters_) {
        if (adapter->name() == pattern ||
            strcasecmp(adapter->address().c_str(), pattern.c_str()) == 0) {
            return adapter.get();
        }
    }
    return nullptr;
}

// Gives null once the adapter is gone, which is how callbacks and interface methods that kept only
// a path find that out.
Adapter* Daemon::adapter_by_path(const std::string& path) {
    for (const auto& adapter : adapters_) {
        if (adapter->path() == path) return adapter.get();
    }
    return nullptr;
}

Result<void, Failure> Daemon::register_agent(Adapter& adapter, AgentRef agent) {
    if (!is_known_capability(agent.capability)) {
        return unexpected(
            Failure{"org.bluez.Error.InvalidArguments", "Invalid arguments in method call"});
    }
    // A second agent is refused, never swapped in; the first has to be released or dropped before
    // another can register.
    if (adapter.agent()) {
        return unexpected(Failure{"org.bluez.Error.AlreadyExists", "Agent already exists"});
    }
    // The callback keeps a copy of the path and looks the adapter up when it runs, so it does
    // nothing if no adapter has that path any more.
    std::string adapter_path = adapter.path();
    // An agent whose connection goes away is dropped, as the daemon does.
    auto watch = bus_.watch_name_vanished(agent.owner, [this, adapter_path] {
        if (Adapter* a = adapter_by_path(adapter_path)) drop_agent(*a, "its connection closed");
    });
    log_line("%s: agent registered: %s %s, capability \"%s\"", adapter.name().c_str(),
             agent.owner.c_str(), agent.path.c_str(), agent.capability.c_str());
    // The move comes last because the watch and the log line read the agent's fields. The watch is
    // stored with the agent so that clear_agent can hand it back for removal.
    adapter.set_agent(std::move(agent), watch);
    return {};
}

// Forgets the agent and its watch without telling the agent; release_agent adds the message. The
// log line has to come before clear_agent, as it reads the owner and path from the adapter.
void Daemon::drop_agent(Adapter& adapter, const char* why) {
    if (!adapter.agent()) return;
    log_line("%s: agent %s %s dropped: %s", adapter.name().c_str(), adapter.agent()->owner.c_str(),
             adapter.agent()->path.c_str(), why);
    if (ObjectLayer::WatchId watch = adapter.clear_agent()) bus_.remove_watch(watch);
}

Result<void, Failure> Daemon::unregister_agent(Adapter& adapter, const std::string& sender,
                                               const std::string& path) {
    const auto& agent = adapter.agent();
    // Both owner and path must match, so a connection cannot unregister an agent that another one
    // registered.
    if (!agent || agent->owner != sender || agent->path != path) {
        log_line("%s: UnregisterAgent %s from %s refused: no such agent", adapter.name().c_str(),
                 path.c_str(), sender.c_str());
        return unexpected(Failure{"org.bluez.Error.DoesNotExist", "No such Agent"});
    }
    log_line("%s: UnregisterAgent %s from %s", adapter.name().c_str(), path.c_str(),
             sender.c_str());
    // The daemon tells an agent it lets go of; it does not wait for the answer.
    release_agent(adapter, nullptr);
    return {};
}

bool Daemon::release_agent(Adapter& adapter, ObjectLayer::ReplyCallback done) {
    if (!adapter.agent()) return false;
    // A copy, because drop_agent clears the adapter's record while the call still needs the owner
    // and path.
    AgentRef agent = *adapter.agent();
    // Dropping before calling lets a new agent register without waiting for the answer, and makes
    // a second release return false.
    drop_agent(adapter, "released");
    sim::MessagePtr call = new_agent_call(agent, "Release");
    call_agent(adapter.name() + ": Release to " + agent.owner + " " + agent.path, call.get(),
               std::move(done));
    return true;
}

Result<void, Failure> Daemon::add_device(Adapter& adapter, RemoteDevice device) {
    // A value here is the text of the refusal, passed on unchanged to the caller.
    if (auto problem = check_answer(device.method, device.answer)) {
        return unexpected(Failure{"org.bluez.Error.InvalidArguments", *problem});
    }
    // The address, and the copies below, are for the log line, since the device itself is moved
    // into the adapter first.
    std::string address = device.address;
    // Under "/org/bluez/1234/hci0", address "00:11:22:33:44:55" gives
    // "/org/bluez/1234/hci0/dev_00_11_22_33_44_55".
    device.path = adapter.path() + "/" + device_node_name(address);
    // Overrides whatever the caller set: a stale true would make publish_device skip creating the
    // object.
    device.published = false;
    std::string method = pairing_method_name(device.method);
    std::string answer = device.answer;
    long long delay = device.link_delay.count();
    if (!adapter.add_device(std::move(device))) {
        return unexpected(Failure{"org.bluez.Error.AlreadyExists", "Device already exists"});
    }
    log_line("%s: device %s in range: pairing %s, answer \"%s\", link delay %lld ms",
             adapter.name().c_str(), address.c_str(), method.c_str(), answer.c_str(), delay);
    return {};
}

Result<void, Failure> Daemon::remove_device(Adapter& adapter, const std::string& address) {
    RemoteDevice* device = adapter.find_device(address);
    if (!device) {
        return unexpected(Failure{"org.bluez.Error.DoesNotExist", "Device does not exist"});
    }
    // An in-process caller may pass the device's own address, which goes with the device.
    const std::string removed = device->address;
    // Disconnecting comes first so that the change of "Connected" is sent while the object is
    // still on the bus. Pending reads go next, as they point to the device that is about to be
    // freed.
    disconnect_device(adapter, *device);
    forget_tx_power_reads(adapter, device);
    if (device->published) {
        bus_.remove_interface(device->path, kDeviceInterface);
        emit_path(bus_, adapter.path(), kAdapterInterface, "DeviceRemoved", device->path);
    }
    // Nothing may use the device pointer after this, which is why the log line takes the copied
    // address.
    adapter.remove_device(removed);
    log_line("%s: device %s removed", adapter.name().c_str(), removed.c_str());
    return {};
}

std::string Daemon::create_device_object(Adapter& adapter, RemoteDevice& device) {
    // Set before publishing, so a client that reacts to DeviceCreated with GetProperties already
    // reads Paired as true. On a device published earlier only the flag changes, and no signal is
    // sent.
    device.paired = true;
    publish_device(adapter, device);
    return device.path;
}

void Daemon::publish_device(Adapter& adapter, RemoteDevice& device) {
    if (device.published) return;
    device.published = true;
    // The interface is added before the signal, so a client can call the object as soon as it
    // hears of it.
    bus_.add_interface(device.path, device_interface(*this, adapter.path(), device.address));
    emit_path(bus_, adapter.path(), kAdapterInterface, "DeviceCreated", device.path);
}

// Only records and logs the values; no signal is sent. connect_device logs them again, so they
// should be set before it for its line to show the new link.
void Daemon::set_device_link(Adapter& adapter, RemoteDevice& device, LinkKind link, int security) {
    device.link = link;
    device.security = security;
    log_line("%s: device %s link %s, security %d", adapter.name().c_str(), device.address.c_str(),
             link_kind_name(link), security);
}

void Daemon::set_tx_power(Adapter& adapter, RemoteDevice& device, int8_t level) {
    // A pending read picks up the level when its timer runs, so a value set after the request is
    // the one it reports.
    device.tx_power = level;
    log_line("%s: device %s transmit power %d", adapter.name().c_str(), device.address.c_str(),
             level);
}

bool Daemon::emit_device_property(
    const RemoteDevice& device, const std::string& name,
    const std::function<std::string(DBusMessageIter*)>& append_value) {
    MessagePtr signal(
        dbus_message_new_signal(device.path.c_str(), kDeviceInterface, "PropertyChanged"));
    if (!signal) return false;
    DBusMessageIter iter;
    dbus_message_iter_init_append(signal.get(), &iter);
    const char* p = name.c_str();
    if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p)) return false;
    std::string value = append_value(&iter);
    // Like the returns above, this discards the partly built signal along with its MessagePtr.
    if (value.empty()) return false;
    bus_.send(signal.get());
    log_line("%s: PropertyChanged %s %s", device.path.c_str(), name.c_str(), value.c_str());
    return true;
}

namespace {
std::string append_boolean_variant(DBusMessageIter* iter, bool value) {
    DBusMessageIter variant;
    // libdbus reads a boolean argument through a dbus_bool_t, which is wider than bool, so the
    // value is copied into one.
    dbus_bool_t b = value;
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "b", &variant)) return "";
    bool ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    // The close is tested first so that it runs even when the append failed; an opened container
    // must not be left open.
    if (!dbus_message_iter_close_container(iter, &variant) || !ok) return "";
    return value ? "b true" : "b false";
}
}  // namespace

void Daemon::connect_device(Adapter& adapter, RemoteDevice& device) {
    // Published first, even for a device already connected, so that PropertyChanged comes from an
    // object that is on the bus.
    publish_device(adapter, device);
    if (device.connected) return;
    device.connected = true;
    log_line("%s: device %s connected (%s, security %d)", adapter.name().c_str(),
             device.address.c_str(), link_kind_name(device.link), device.security);
    emit_device_property(device, "Connected",
                         [](DBusMessageIter* iter) { return append_boolean_variant(iter, true); });
}

void Daemon::disconnect_device(Adapter& adapter, RemoteDevice& device) {
    if (!device.connected) return;
    // The object stays published and the link and security values are kept; only the flag changes.
    device.connected = false;
    log_line("%s: device %s disconnected", adapter.name().c_str(), device.address.c_str());
    emit_device_property(device, "Connected",
                         [](DBusMessageIter* iter) { return append_boolean_variant(iter, false); });
}

int Daemon::read_tx_power(Adapter& adapter, RemoteDevice& device,
                          std::function<void(Adapter&, RemoteDevice&)> done) {
    if (!device.connected) return -ENOTCONN;
    // Numbers count up from 1 and are not reused, so a timer cannot pick up a later read by
    // mistake.
    uint64_t id = next_tx_power_read_++;
    tx_power_reads_[id] = TxPowerRead{&adapter, &device, std::move(done)};
    log_line("%s: transmit power read of %s", adapter.name().c_str(), device.address.c_str());
    loop_.add_timer(std::chrono::milliseconds(0), [this, id] {
        auto it = tx_power_reads_.find(id);
        // forget_tx_power_reads erases entries but leaves their timers running; such a timer ends
        // here without calling done.
        if (it == tx_power_reads_.end()) return;
        // Moved out and erased before done runs, so done may start another read or remove the
        // device without disturbing this entry.
        TxPowerRead read = std::move(it->second);
        tx_power_reads_.erase(it);
        log_line("%s: transmit power of %s: %d", read.adapter->name().c_str(),
                 read.device->address.c_str(), read.device->tx_power);
        read.done(*read.adapter, *read.device);
    });
    return 0;
}

void Daemon::forget_tx_power_reads(const Adapter& adapter, const RemoteDevice* device) {
    for (auto it = tx_power_reads_.begin(); it != tx_power_reads_.end();) {
        // A null device matches all reads of the adapter; otherwise the device has to match too.
        bool gone = it->second.adapter == &adapter && (!device || it->second.device == device);
        it = gone ? tx_power_reads_.erase(it) : std::next(it);
    }
}

void Daemon::call_agent(const std::string& what, DBusMessage* call,
                        ObjectLayer::ReplyCallback done) {
    // The text goes through a fixed "%s" so that a percent sign in it is not taken as a format.
    log_line("%s", (what + ": calling").c_str());
    // The reply may arrive after this function has returned, so the callback owns its copy of the
    // text and the moved done. An empty done, as unregister_agent passes, means the reply is only
    // logged.
    bus_.call(call, static_cast<int>(options_.agent_timeout.count()),
              [what, done = std::move(done)](DBusMessage* reply) {
                  log_line("%s: %s", what.c_str(), describe_reply(reply).c_str());
                  if (done) done(reply);
              });
}

}  // namespace addons::bluetoothd
