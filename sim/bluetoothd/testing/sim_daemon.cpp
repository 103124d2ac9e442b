/*
 * Runs bluetoothd-sim as a child process and steers it over D-Bus on behalf of a test. start()
 * fills both halves the other methods rely on: the process, whose output serves as the log, and a
 * client connection for the calls. Most methods build a call to the control interface, starting
 * with its string arguments, and either hand back the raw reply or decode it into a small struct.
 * Adapter paths are the exception: they are asked of org.bluez.Manager, the interface ordinary
 * clients use.
 */
#include "sim_daemon.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace addons::sim {

namespace {
constexpr const char kControlPath[] = "/org/bluez/sim";
constexpr const char kControlInterface[] = "org.bluez.sim.Control";

// Starts at the end of the arguments already there, so it can be followed by further appends for
// other types. libdbus wants the address of the char pointer and copies the text, so the strings
// need not outlive the call.
void append_strings(DBusMessage* message, const std::vector<std::string>& strings) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const auto& text : strings) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p);
    }
}
}  // namespace

// Returns null if the process can't be launched, doesn't report ready within ten seconds or the
// client can't connect. The wait for "ready:" comes before the connection is made, so a caller who
// gets an object can send control calls at once.
std::unique_ptr<SimDaemon> SimDaemon::start(const PrivateBus& bus, std::vector<std::string> args) {
    std::unique_ptr<SimDaemon> daemon(new SimDaemon());
    // The program's path goes in front of the caller's options, as the first element of the
    // command line.
    args.insert(args.begin(), BLUETOOTHD_SIM);
    auto started = ChildProcess::start(args);
    if (!started) return nullptr;
    daemon->process_.emplace(std::move(*started));
    if (!daemon->process_->wait_for_out("ready:", std::chrono::seconds(10))) {
        std::fprintf(stderr, "bluetoothd-sim did not start:\n%s%s\n",
                     daemon->process_->out().c_str(), daemon->process_->err().c_str());
        return nullptr;
    }
    daemon->control_ = BusClient::connect(bus.address());
    if (!daemon->control_) return nullptr;
    return daemon;
}

const std::string& SimDaemon::log() {
    // A zero period would read nothing: a short one takes in what is already in the pipe (the
    // stand-in writes each line before it answers the call that caused it).
    process_->read_for(std::chrono::milliseconds(5));
    return process_->out();
}

bool SimDaemon::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    return process_->wait_for_out(text, limit);
}

// Fits only methods whose arguments are all strings; those that take a number, an array or a
// variant build their message themselves.
BusClient::Reply SimDaemon::control_call(const char* member,
                                         const std::vector<std::string>& strings,
                                         std::chrono::milliseconds limit) {
    MessagePtr call = MethodCall("org.bluez", kControlPath, kControlInterface, member);
    append_strings(call.get(), strings);
    return control_->call(call.get(), limit);
}

// Keeps two kinds of failure apart: control_error is set when the control call itself fails, and
// then nothing else is filled in. When that call succeeds, error_name, error_message and values
// come from its reply, in that order.
SimDaemon::AgentOutcome SimDaemon::call_agent(const std::string& adapter, const std::string& member,
                                              const std::string& signature,
                                              const std::vector<std::string>& args, bool pairing,
                                              std::chrono::milliseconds limit) {
    MessagePtr call = MethodCall("org.bluez", kControlPath, kControlInterface,
                                 pairing ? "CallPairingAgent" : "CallAgent");
    append_strings(call.get(), {adapter, member, signature});
    DBusMessageIter iter;
    DBusMessageIter array;
    // Continues after the three strings with a fourth argument, an array of strings. The array is
    // opened and closed even when there are no args, so the call's signature is "sssas" in either
    // case.
    dbus_message_iter_init_append(call.get(), &iter);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array);
    for (const auto& text : args) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p);
    }
    dbus_message_iter_close_container(&iter, &array);
    BusClient::Reply reply = control_->call(call.get(), limit);
    AgentOutcome outcome;
    if (!reply.ok()) {
        outcome.control_error = reply.error_name + ": " + reply.error_message;
        return outcome;
    }
    DBusMessageIter in;
    DBusMessageIter values;
    const char* text = nullptr;
    dbus_message_iter_init(reply.message.get(), &in);
    dbus_message_iter_get_basic(&in, &text);
    outcome.error_name = text;
    dbus_message_iter_next(&in);
    dbus_message_iter_get_basic(&in, &text);
    outcome.error_message = text;
    dbus_message_iter_next(&in);
    dbus_message_iter_recurse(&in, &values);
    // At the end of the array the type becomes DBUS_TYPE_INVALID, which ends the loop; an empty
    // array leaves values empty.
    while (dbus_message_iter_get_arg_type(&values) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&values, &text);
        outcome.values.push_back(text);
        dbus_message_iter_next(&values);
    }
    return outcome;
}

// Reports like call_agent(), but the reply is read as two strings only, so values stays empty.
SimDaemon::AgentOutcome SimDaemon::release_agent(const std::string& adapter) {
    BusClient::Reply reply = control_call("ReleaseAgent", {adapter});
    AgentOutcome outcome;
    if (!reply.ok()) {
        outcome.control_error = reply.error_name + ": " + reply.error_message;
        return outcome;
    }
    const char *name = nullptr, *text = nullptr;
    DBusMessageIter in;
    dbus_message_iter_init(reply.message.get(), &in);
    dbus_message_iter_get_basic(&in, &name);
    dbus_message_iter_next(&in);
    dbus_message_iter_get_basic(&in, &text);
    outcome.error_name = name;
    outcome.error_message = text;
    return outcome;
}

// No value means either that the call was refused or that the reply's arguments didn't have the
// expected types; the caller can't tell which.
std::optional<SimDaemon::Agent> SimDaemon::agent(const std::string& adapter) {
    BusClient::Reply reply = control_call("GetAgent", {adapter});
    if (!reply.ok()) return std::nullopt;
    const char *owner = nullptr, *path = nullptr, *capability = nullptr;
    if (!dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_STRING, &owner,
                               DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING, &capability,
                               DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    return Agent{owner, path, capability};
}

// Polls, asking first and looking at the clock afterwards, so a limit of zero still checks once.
// The limit is not applied to a query in progress, so a slow reply can stretch the wait beyond it.
bool SimDaemon::wait_for_agent(const std::string& adapter, bool present,
                               std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (agent(adapter).has_value() == present) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Serves as the pause between two queries and meanwhile takes in the child's output.
        process_->read_for(std::chrono::milliseconds(20));
    }
}

std::optional<SimDaemon::Device> SimDaemon::device(const std::string& adapter,
                                                   const std::string& address) {
    BusClient::Reply reply = control_call("GetDevice", {adapter, address});
    if (!reply.ok()) return std::nullopt;
    const char* path = nullptr;
    dbus_bool_t paired = FALSE;
    if (!dbus_message_get_args(reply.message.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                               DBUS_TYPE_BOOLEAN, &paired, DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    return Device{path, paired != 0};
}

BusClient::Reply SimDaemon::add_adapter(const std::string& name, const std::string& address) {
    return control_call("AddAdapter", {name, address});
}

BusClient::Reply SimDaemon::remove_adapter(const std::string& adapter) {
    return control_call("RemoveAdapter", {adapter});
}

BusClient::Reply SimDaemon::add_device(const std::string& adapter, const std::string& address,
                                       const std::string& method, const std::string& answer,
                                       unsigned link_delay_ms) {
    MessagePtr call = MethodCall("org.bluez", kControlPath, kControlInterface, "AddDevice");
    append_strings(call.get(), {adapter, address, method, answer});
    // libdbus reads the value through a pointer as exactly 32 bits, hence the variable of its own
    // type. Coming after four strings, it makes the signature "ssssu".
    dbus_uint32_t delay = link_delay_ms;
    dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &delay, DBUS_TYPE_INVALID);
    return control_->call(call.get(), std::chrono::seconds(10));
}

BusClient::Reply SimDaemon::leave() {
    return control_call("Leave", {});
}

BusClient::Reply SimDaemon::set_device_link(const std::string& adapter, const std::string& address,
                                            const std::string& kind, unsigned security) {
    MessagePtr call = MethodCall("org.bluez", kControlPath, kControlInterface, "SetDeviceLink");
    append_strings(call.get(), {adapter, address, kind});
    dbus_uint32_t level = security;
    dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID);
    return control_->call(call.get(), std::chrono::seconds(10));
}

BusClient::Reply SimDaemon::set_tx_power(const std::string& adapter, const std::string& address,
                                         int level) {
    MessagePtr call = MethodCall("org.bluez", kControlPath, kControlInterface, "SetTxPower");
    append_strings(call.get(), {adapter, address});
    // Out of the 16-bit range, the nearest end: the daemon refuses either.
    auto value = static_cast<dbus_int16_t>(std::clamp<int>(
        level, std::numeric_limits<dbus_int16_t>::min(), std::numeric_limits<dbus_int16_t>::max()));
    dbus_message_append_args(call.get(), DBUS_TYPE_INT16, &value, DBUS_TYPE_INVALID);
    return control_->call(call.get(), std::chrono::seconds(10));
}

BusClient::Reply SimDaemon::connect_device(const std::string& adapter, const std::string& address) {
    return control_call("Connect", {adapter, address});
}

BusClient::Reply SimDaemon::disconnect_device(const std::string& adapter,
                                              const std::string& address) {
    return control_call("Disconnect", {adapter, address});
}

BusClient::Reply SimDaemon::emit_device_property(const std::string& adapter,
                                                 const std::string& address,
                                                 const std::string& name, bool value) {
    MessagePtr call =
        MethodCall("org.bluez", kControlPath, kControlInterface, "EmitDeviceProperty");
    append_strings(call.get(), {adapter, address, name});
    DBusMessageIter iter;
    DBusMessageIter variant;
    // A D-Bus boolean is read as a 32-bit dbus_bool_t, so the address of the one-byte bool can't
    // be passed directly.
    dbus_bool_t b = value;
    dbus_message_iter_init_append(call.get(), &iter);
    // The signature given here must match the one value appended inside, and the variant has to be
    // closed before the message is sent.
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    dbus_message_iter_close_container(&iter, &variant);
    return control_->call(call.get(), std::chrono::seconds(10));
}

// Puts the path together itself, without asking whether the device exists; only the adapter is
// looked up, with a bus call each time. For "aa:bb:cc:00:11:22" the result is the adapter's path
// plus "/dev_AA_BB_CC_00_11_22". It is empty if the adapter isn't found.
std::string SimDaemon::device_path(const std::string& adapter, const std::string& address) {
    std::string path = adapter_path(adapter);
    if (path.empty()) return "";
    std::string node = address;
    // The cast to unsigned char is needed because toupper() is undefined for negative values,
    // which a plain char can hold.
    for (char& c : node)
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return path + "/dev_" + node;
}

// An empty name asks for the default adapter, and that call carries no argument. A failed call
// gives an empty string, which can't be mistaken for a result because a valid object path has at
// least "/".
std::string SimDaemon::adapter_path(const std::string& adapter) {
    MessagePtr call = MethodCall("org.bluez", "/", "org.bluez.Manager",
                                 adapter.empty() ? "DefaultAdapter" : "FindAdapter");
    if (!adapter.empty()) append_strings(call.get(), {adapter});
    BusClient::Reply reply = control_->call(call.get(), std::chrono::seconds(10));
    return reply.ok() ? ReplyString(reply.message.get()) : "";
}

}  // namespace addons::sim
