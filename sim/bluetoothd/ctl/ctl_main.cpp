// bluetoothd-sim-ctl: the command-line client of the stand-in's control interface.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "agent_call.h"
#include "bus_names.h"
#include "ctl_report.h"
#include "dbus_ptr.h"
#include "device_ctl.h"
#include "gatt_ctl.h"
#include "parse_number.h"
#include "program_version.h"

namespace {

using addons::sim::MessagePtr;
using addons::sim::ScopedError;
using namespace addons::bluetoothd;

// The arguments as strings; false when one is not valid UTF-8 (libdbus would abort on it).
bool append_strings(DBusMessageIter* iter, const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
        if (!append_text(iter, DBUS_TYPE_STRING, text)) return false;
    }
    return true;
}

}  // namespace

void addons::bluetoothd::ctl_usage(FILE* to) {
    std::fputs(
        "Usage: bluetoothd-sim-ctl COMMAND [ARGUMENT...]\n"
        "       bluetoothd-sim-ctl --help | --version\n"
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
    std::fputs(device_ctl_usage(), to);
    std::fputs(gatt_ctl_usage(), to);
    std::fputs(
        "ADAPTER is a name, an address, or \"\" for the default adapter. The system bus is used\n"
        "(DBUS_SYSTEM_BUS_ADDRESS). Results go to standard output, failures to standard error.\n"
        "Exit status: 0 success, 1 an error reply, 2 a usage error; for call, call-pairing and\n"
        "release 1 also when the agent answered with an error.\n",
        to);
}

int main(int argc, char** argv) {
    if (argc < 2) return ctl_usage_error("no command given");
    if (std::strcmp(argv[1], "--help") == 0) {
        ctl_usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        addons::cli::print_version("bluetoothd-sim-ctl");
        return 0;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (auto status = run_device_ctl_command(command, args)) return *status;
    if (auto status = run_gatt_ctl_command(command, args)) return *status;
    struct Shape {
        const char* command;
        const char* member;
        size_t min_args;
        size_t max_args;
        const char* arguments;  // for the reason of a usage error
    };
    static const Shape kShapes[] = {
        {"add-adapter", "AddAdapter", 2, 2, "NAME ADDRESS"},
        {"remove-adapter", "RemoveAdapter", 1, 1, "ADAPTER"},
        {"add-device", "AddDevice", 3, 5, "ADAPTER ADDRESS METHOD [ANSWER [LINK_DELAY_MS]]"},
        {"remove-device", "RemoveDevice", 2, 2, "ADAPTER ADDRESS"},
        {"agent", "GetAgent", 1, 1, "ADAPTER"},
        {"device", "GetDevice", 2, 2, "ADAPTER ADDRESS"},
        {"call", "CallAgent", 2, 1000, "ADAPTER MEMBER [SIGNATURE [ARGUMENT...]]"},
        {"call-pairing", "CallPairingAgent", 2, 1000, "ADAPTER MEMBER [SIGNATURE [ARGUMENT...]]"},
        {"release", "ReleaseAgent", 1, 1, "ADAPTER"},
        {"leave", "Leave", 0, 0, "no arguments"},
    };
    const Shape* shape = nullptr;
    for (const auto& s : kShapes) {
        if (command == s.command) shape = &s;
    }
    if (!shape) return ctl_usage_error("unknown command " + command);
    if (args.size() < shape->min_args || args.size() > shape->max_args) {
        return ctl_usage_error(command + " takes " + shape->arguments);
    }
    std::optional<dbus_uint32_t> delay = 0;
    if (command == "add-device" && args.size() > 4) {
        delay = addons::cli::parse_number<dbus_uint32_t>(args[4]);
        if (!delay) {
            return ctl_usage_error("LINK_DELAY_MS " + args[4] + " is not a count of milliseconds");
        }
    }
    MessagePtr call(
        dbus_message_new_method_call(kBusName, kControlPath, kControlInterface, shape->member));
    if (!call) return ctl_failure(command, "out of memory");
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    bool appended = true;
    if (command == "add-device") {
        while (args.size() < 4) args.push_back("");
        args.resize(4);
        appended = append_strings(&iter, args) &&
                   dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &*delay);
    } else if (command == "call" || command == "call-pairing") {
        std::string signature = args.size() > 2 ? args[2] : "";
        appended = append_strings(&iter, {args[0], args[1], signature});
        std::vector<std::string> rest(args.size() > 3 ? args.begin() + 3 : args.end(), args.end());
        DBusMessageIter array;
        appended =
            appended && dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array);
        if (appended) {
            appended = append_strings(&array, rest);
            if (appended) {
                dbus_message_iter_close_container(&iter, &array);
            } else {
                dbus_message_iter_abandon_container(&iter, &array);
            }
        }
    } else {
        appended = append_strings(&iter, args);
    }
    if (!appended) return ctl_usage_error(command + ": an argument is not valid UTF-8 text");

    ScopedError error;
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SYSTEM, error.get());
    if (!connection) {
        return ctl_failure(command, std::string("cannot reach the system bus: ") + error.message());
    }
    // Longer than the daemon's own wait for an agent, so that its answer arrives first.
    MessagePtr reply(
        dbus_connection_send_with_reply_and_block(connection, call.get(), 120000, error.get()));
    if (!reply) {
        dbus_connection_unref(connection);
        return ctl_failure(command, std::string(error.name()) + ": " + error.message());
    }
    int status = 0;
    auto values = describe_arguments(reply.get());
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
        if (*name) {
            status = ctl_failure(command, std::string("the agent answered ") + name + ": " + text);
        } else {
            std::printf("agent reply:");
            DBusMessageIter array;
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
        for (const auto& value : values) std::printf("%s\n", value.c_str());
    }
    dbus_connection_unref(connection);
    return status;
}
