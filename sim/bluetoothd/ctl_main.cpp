// bluetoothd-sim-ctl: the command-line client of the stand-in's control interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_call.h"
#include "control_interface.h"
#include "dbus_ptr.h"
#include "device_ctl.h"
#include "gatt/gatt_ctl.h"

namespace {

using addons::sim::MessagePtr;
using addons::sim::ScopedError;
using namespace addons::bluetoothd;

// The stream is stdout when help was asked for and stderr after wrong use. The commands of the
// device and GATT helpers are printed between the list above and the closing notes.
void Usage(FILE* to) {
    std::fputs(
        "Usage: bluetoothd-sim-ctl COMMAND [ARGUMENT...]\n"
        "  add-adapter NAME ADDRESS\n"
        "  remove-adapter ADAPTER\n"
        "  add-device ADAPTER ADDRESS METHOD [ANSWER [LINK_DELAY_MS]]   METHOD: none pin passkey "
        "confirm\n"
        "  remove-device ADAPTER ADDRESS\n"
        "  agent ADAPTER                       the registered agent: owner, path, capability\n"
        "  device ADAPTER ADDRESS              the device's object path and whether it is paired\n"
        "  call ADAPTER MEMBER [SIGNATURE [ARGUMENT...]]\n"
        "                                      calls MEMBER of the registered agent\n"
        "  call-pairing ADAPTER MEMBER [SIGNATURE [ARGUMENT...]]\n"
        "                                      the same on the agent of the pairing in progress\n"
        "  release ADAPTER                     sends Release to the agent and forgets it\n"
        "  leave                               the daemon leaves the bus\n",
        to);
    std::fputs(DeviceCtlUsage(), to);
    std::fputs(GattCtlUsage(), to);
    std::fputs(
        "ADAPTER is a name, an address, or \"\" for the default adapter. The system bus is used\n"
        "(DBUS_SYSTEM_BUS_ADDRESS). Exit status: 0 success, 1 an error reply, 2 a usage error;\n"
        "for call, call-pairing and release 1 also when the agent answered with an error.\n",
        to);
}

// Appending starts behind whatever the message already holds, so further arguments can follow in a
// later step.
void AppendStrings(DBusMessage* message, const std::vector<std::string>& texts) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const auto& text : texts) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p);
    }
}

}  // namespace

// Runs one command as one blocking D-Bus call: the command word selects the member, the remaining
// words become its arguments, and the reply is printed and turned into the exit status.
int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // The two helpers see the command first. A returned status ends the program; an empty result
    // lets the table below decide.
    if (auto status = RunDeviceCtlCommand(command, args)) return *status;
    if (auto status = RunGattCtlCommand(command, args)) return *status;
    // Ties a command word to its D-Bus member and to the number of arguments it accepts, the
    // command word itself not counted.
    struct Shape {
        const char* command;
        const char* member;
        size_t min_args;
        size_t max_args;
    };
    static const Shape kShapes[] = {
        {"add-adapter", "AddAdapter", 2, 2}, {"remove-adapter", "RemoveAdapter", 1, 1},
        {"add-device", "AddDevice", 3, 5},   {"remove-device", "RemoveDevice", 2, 2},
        {"agent", "GetAgent", 1, 1},         {"device", "GetDevice", 2, 2},
        {"call", "CallAgent", 2, 1000},      {"call-pairing", "CallPairingAgent", 2, 1000},
        {"release", "ReleaseAgent", 1, 1},   {"leave", "Leave", 0, 0},
    };
    const Shape* shape = nullptr;
    for (const auto& s : kShapes) {
        if (command == s.command) shape = &s;
    }
    // The null test comes first, because the limits can be read only from a shape that was found.
    if (!shape || args.size() < shape->min_args || args.size() > shape->max_args) {
        Usage(stderr);
        return 2;
    }

    ScopedError error;
    // This connection is shared within the process by libdbus, so it is released with unref and
    // not closed.
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, error.get());
    if (!connection) {
        std::fprintf(stderr, "cannot reach the system bus: %s\n", error.message());
        return 1;
    }
    MessagePtr call(
        dbus_message_new_method_call(kBusName, kControlPath, kControlInterface, shape->member));
    // Brings the arguments to "ssssu". With three words the answer becomes "" and the delay 0;
    // with a fifth word "250" the delay is 250. The delay must be read before the resize cuts that
    // word off, and text that is not a number counts as 0.
    if (command == "add-device") {
        while (args.size() < 4) args.push_back("");
        dbus_uint32_t delay = args.size() > 4 ? std::strtoul(args[4].c_str(), nullptr, 10) : 0;
        args.resize(4);
        AppendStrings(call.get(), args);
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &delay, DBUS_TYPE_INVALID);
    } else if (command == "call" || command == "call-pairing") {
        std::string signature = args.size() > 2 ? args[2] : "";
        AppendStrings(call.get(), {args[0], args[1], signature});
        // With fewer than four words nothing is left for the agent, and the condition keeps
        // begin() + 3 from stepping past the end.
        std::vector<std::string> rest(args.size() > 3 ? args.begin() + 3 : args.end(), args.end());
        DBusMessageIter iter;
        DBusMessageIter array;
        // Continues behind the three strings. The array is opened even when it stays empty, since
        // the method expects "sssas".
        dbus_message_iter_init_append(call.get(), &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array);
        for (const auto& text : rest) {
            const char* p = text.c_str();
            dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p);
        }
        dbus_message_iter_close_container(&iter, &array);
    } else {
        AppendStrings(call.get(), args);
    }
    // Longer than the daemon's own wait for an agent, so that its answer arrives first.
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), 120000, error.get()));
    // libdbus returns null both for an error reply and when no answer came within 120000 ms; in
    // either case error holds the name and text.
    if (!reply) {
        std::printf("error %s: %s\n", error.name(), error.message());
        dbus_connection_unref(connection);
        return 1;
    }
    int status = 0;
    auto values = DescribeArguments(reply.get());
    // Converting to std::string compares the characters; comparing two char pointers would compare
    // addresses. These three members report the agent's own error inside a successful reply, so it
    // has to be looked for here.
    if (shape->member == std::string("CallAgent") ||
        shape->member == std::string("CallPairingAgent") ||
        shape->member == std::string("ReleaseAgent")) {
        // (error name, error text, reply values)
        const char *name = "", *text = "";
        DBusMessageIter iter;
        dbus_message_iter_init(reply.get(), &iter);
        dbus_message_iter_get_basic(&iter, &name);
        dbus_message_iter_next(&iter);
        dbus_message_iter_get_basic(&iter, &text);
        // An empty name means that the agent sent a method return. Otherwise the exit status
        // becomes 1, though the daemon's reply itself was no error.
        if (*name) {
            std::printf("agent error %s: %s\n", name, text);
            status = 1;
        } else {
            std::printf("agent reply:");
            DBusMessageIter array;
            // Moves from the error text to the third argument, the array of reply values.
            dbus_message_iter_next(&iter);
            dbus_message_iter_recurse(&iter, &array);
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
                const char* value = nullptr;
                dbus_message_iter_get_basic(&array, &value);
                std::printf(" %s", value);
                dbus_message_iter_next(&array);
            }
            std::printf("\n");
        }
    } else {
        // One value per line; a reply without arguments prints nothing.
        for (const auto& value : values) std::printf("%s\n", value.c_str());
    }
    dbus_connection_unref(connection);
    return status;
}
