/*
 * Supplies the tests of the plug-in host with a signal recorder, a decoder for property changes
 * and thin wrappers that start, call, watch and stop the daemon. A recorder hooks into the
 * client's connection twice: a match rule makes the bus deliver the signals, and a filter picks
 * them out during dispatch. Signals therefore pile up only while that connection is dispatched, as
 * wait_for() does. The fixture's methods go through daemon_, so one of the Start methods has to
 * come before them.
 */
#include "plugin_host_fixture.h"

#include <ostream>

namespace addons::bluetoothd {

std::string test_plugin_dir(const std::string& which) {
    return std::string(BLUETOOTHD_TEST_PLUGINS) + "/" + which;
}

std::string bluetoothd_sim_path() {
    return BLUETOOTHD_SIM_PATH;
}

std::string bluetoothd_sim_ctl_path() {
    return BLUETOOTHD_SIM_CTL_PATH;
}

// The filter goes in before the match rule, so it is already in place when the bus begins to
// deliver. It holds a raw pointer to this recorder, which is why the recorder can't be copied. An
// empty interface and member leave the rule at "type='signal'", which matches any signal; a member
// "X" alone gives "type='signal',member='X'".
SignalRecorder::SignalRecorder(sim::BusClient& client, std::string interface, std::string member)
    : client_(client),
      interface_(std::move(interface)),
      member_(std::move(member)),
      rule_("type='signal'") {
    if (!interface_.empty()) rule_ += ",interface='" + interface_ + "'";
    if (!member_.empty()) rule_ += ",member='" + member_ + "'";
    dbus_connection_add_filter(client_.get(), &SignalRecorder::on_message, this, nullptr);
    sim::ScopedError error;
    // With an error to fill, libdbus waits for the bus to answer, so the rule is in force once the
    // constructor returns.
    dbus_bus_add_match(client_.get(), rule_.c_str(), error.get());
    EXPECT_FALSE(error.is_set()) << error.message();
}

SignalRecorder::~SignalRecorder() {
    // Passing no error makes this a send without waiting for an answer. The filter below is found
    // again by the same pair of function and data it was added with.
    dbus_bus_remove_match(client_.get(), rule_.c_str(), nullptr);
    dbus_connection_remove_filter(client_.get(), &SignalRecorder::on_message, this);
}

DBusHandlerResult SignalRecorder::on_message(DBusConnection*, DBusMessage* message, void* data) {
    // Every filter of the connection sees every message: keep only this recorder's.
    auto* recorder = static_cast<SignalRecorder*>(data);
    if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
        (recorder->interface_.empty() ||
         dbus_message_has_interface(message, recorder->interface_.c_str())) &&
        (recorder->member_.empty() ||
         dbus_message_has_member(message, recorder->member_.c_str()))) {
        // Takes a reference of its own, because libdbus drops its reference once the message has
        // been dispatched.
        recorder->signals_.emplace_back(dbus_message_ref(message));
    }
    // Even a recorded signal is passed on, so that several recorders on one connection can each
    // keep it.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

// The count covers everything since construction, not just new arrivals: with two signals already
// kept, waiting for one more means asking for three.
bool SignalRecorder::wait_for(size_t count, std::chrono::milliseconds limit) {
    return client_.dispatch_until([&] { return signals_.size() >= count; }, limit);
}

std::ostream& operator<<(std::ostream& out, const PropertyChange& change) {
    return out << change.path << " " << change.name << " = " << change.value;
}

// Stops at the first argument of an unexpected type and returns what was read until then, so a
// signal without a variant still yields its path and name.
PropertyChange read_property_change(DBusMessage* signal) {
    PropertyChange change;
    change.path = dbus_message_get_path(signal) ? dbus_message_get_path(signal) : "";
    DBusMessageIter iter;
    DBusMessageIter variant;
    if (!dbus_message_iter_init(signal, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
        return change;
    }
    const char* name = nullptr;
    dbus_message_iter_get_basic(&iter, &name);
    change.name = name;
    if (!dbus_message_iter_next(&iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT) {
        return change;
    }
    dbus_message_iter_recurse(&iter, &variant);
    int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_BOOLEAN) {
        dbus_bool_t b = FALSE;
        dbus_message_iter_get_basic(&variant, &b);
        change.value = b ? "b true" : "b false";
    } else if (type == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&variant, &text);
        change.value = std::string("s ") + text;
    } else {
        // The signature is a string allocated by libdbus, null when memory runs out, and has to go
        // back through dbus_free(). A variant holding a uint32 gives "u".
        char* signature = dbus_message_iter_get_signature(&variant);
        change.value = signature ? signature : "?";
        dbus_free(signature);
    }
    return change;
}

void PluginHostTest::Start(std::vector<std::string> args) {
    StartDaemon(std::move(args));
}

void PluginHostTest::StartWithPlugin(std::vector<std::string> more) {
    std::vector<std::string> args = {"--plugin-dir", test_plugin_dir("single")};
    args.insert(args.end(), more.begin(), more.end());
    Start(std::move(args));
}

sim::BusClient::Reply PluginHostTest::CallPlugin(const std::string& adapter, const char* member,
                                                 const std::function<void(DBusMessage*)>& append,
                                                 const char* plugin) {
    std::string path = daemon_->adapter_path(adapter);
    std::string interface = std::string("org.bluez.sim.TestPlugin.") + plugin;
    sim::MessagePtr call = sim::MethodCall("org.bluez", path.c_str(), interface.c_str(), member);
    if (append) append(call.get());
    return client().call(call.get(), std::chrono::seconds(10));
}

bool PluginHostTest::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return daemon_->wait_for_log(text, limit);
}

size_t PluginHostTest::CountInLog(const std::string& text) {
    const std::string& log = daemon_->log();
    size_t count = 0;
    // Moves on by one character, not by the length of the text, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
}

size_t PluginHostTest::PositionInLog(const std::string& text) {
    return daemon_->log().find(text);
}

int PluginHostTest::Stop() {
    // -1 stands for a stop that gave no exit status.
    return StopDaemon().value_or(-1);
}

}  // namespace addons::bluetoothd
