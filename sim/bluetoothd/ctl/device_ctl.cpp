/*
 * Turns one command line into one D-Bus method call on the control object and prints the values of
 * the reply, one per line. A table row gives the method, the exact argument count and the types of
 * the arguments after the adapter and the address, so one function serves the whole group. The
 * message is complete before the bus is reached, so a usage error is reported even when no bus is
 * running.
 */
#include "device_ctl.h"

#include <cstdio>

#include "agent_call.h"
#include "bus_names.h"
#include "ctl_report.h"
#include "dbus_ptr.h"

namespace addons::bluetoothd {

namespace {

struct Command {
    const char* name;
    const char* member;
    // An exact count, which must cover the two leading texts and one more for each letter of
    // types, since the arguments are indexed without another check.
    size_t args;
    const char* shape;  // the arguments, for the reason of a usage error
    // The type of each argument after ADAPTER and ADDRESS, as text to convert.
    const char* types;
};

constexpr Command kCommands[] = {
    {"set-link", "SetDeviceLink", 4, "ADAPTER ADDRESS KIND SECURITY", "su"},
    {"set-tx-power", "SetTxPower", 3, "ADAPTER ADDRESS LEVEL", "n"},
    {"connect", "Connect", 2, "ADAPTER ADDRESS", ""},
    {"disconnect", "Disconnect", 2, "ADAPTER ADDRESS", ""},
    // then TYPE VALUE, in a variant
    {"emit-property", "EmitDeviceProperty", 5, "ADAPTER ADDRESS NAME TYPE VALUE", "s"},
};

}  // namespace

const char* device_ctl_usage() {
    return "  set-link ADAPTER ADDRESS KIND SECURITY\n"
           "                                      KIND: bredr le-public le-random; SECURITY 1-3\n"
           "  set-tx-power ADAPTER ADDRESS LEVEL  what a transmit power read reports, -128 to 127\n"
           "  connect ADAPTER ADDRESS             connects the device; prints its object path\n"
           "  disconnect ADAPTER ADDRESS\n"
           "  emit-property ADAPTER ADDRESS NAME TYPE VALUE\n"
           "                                      a PropertyChanged (NAME, VALUE as a variant of\n"
           "                                      the basic TYPE: b s o y n q i u x t) from the\n"
           "                                      device, changing nothing\n";
}

std::optional<int> run_device_ctl_command(const std::string& command,
                                          const std::vector<std::string>& args) {
    const Command* shape = nullptr;
    for (const auto& c : kCommands) {
        if (command == c.name) shape = &c;
    }
    if (!shape) return std::nullopt;
    if (args.size() != shape->args) {
        return ctl_usage_error(command + " takes " + shape->shape);
    }
    sim::MessagePtr call(
        dbus_message_new_method_call(kBusName, kControlPath, kControlInterface, shape->member));
    if (!call) return ctl_failure(command, "out of memory");
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    bool ok = append_text(&iter, DBUS_TYPE_STRING, args[0]) &&
              append_text(&iter, DBUS_TYPE_STRING, args[1]);
    // The letter at position i converts args[2 + i]: for set-link, 's' takes KIND and 'u' takes
    // SECURITY. The first text that does not convert ends the loop.
    for (size_t i = 0; ok && shape->types[i]; ++i) {
        ok = append_text(&iter, shape->types[i], args[2 + i]);
    }
    if (ok && command == "emit-property") {
        const std::string& type = args[3];
        DBusMessageIter variant;
        // The one letter is both the variant's signature and the type of its value, so "ss" is
        // refused although its first letter is basic.
        ok = type.size() == 1 && dbus_type_is_basic(type[0]) &&
             dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, type.c_str(), &variant);
        if (ok) {
            ok = append_text(&variant, type[0], args[4]);
            if (ok) {
                dbus_message_iter_close_container(&iter, &variant);
            } else {
                // A variant without its value cannot be closed; abandoning it releases what
                // opening it took, and the message is not sent.
                dbus_message_iter_abandon_container(&iter, &variant);
            }
        }
    }
    if (!ok) {
        return ctl_usage_error(command + ": an argument does not fit its type (" + shape->shape +
                               ")");
    }
    sim::ScopedError error;
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, error.get());
    if (!connection) {
        return ctl_failure(command, std::string("cannot reach the system bus: ") + error.message());
    }
    ConnectionPtr owner(connection);
    // Waits up to 20 seconds. An error reply also comes back as null with the error set, so a
    // refusal and a timeout both end in status 1.
    sim::MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), 20000, error.get()));
    if (!reply) return ctl_failure(command, std::string(error.name()) + ": " + error.message());
    for (const auto& value : describe_arguments(reply.get())) std::printf("%s\n", value.c_str());
    return 0;
}

}  // namespace addons::bluetoothd
