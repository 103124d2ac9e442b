// bluetoothd-sim: the Bluetooth daemon stand-in. It owns "org.bluez" on the system bus (which a
// test points at a private bus through DBUS_SYSTEM_BUS_ADDRESS), serves the manager and adapter
// interfaces and the control interface, and logs everything it does on standard output.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "address.h"
#include "control_interface.h"
#include "daemon.h"
#include "log.h"

namespace {

using namespace addons::bluetoothd;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

void Usage(FILE* to) {
    std::fputs(
        "Usage: bluetoothd-sim [options]\n"
        "  --adapter NAME,ADDRESS      add an adapter (repeatable; the first is the default).\n"
        "                              Without any, one adapter hci0,00:11:22:33:44:55 is added\n"
        "  --no-adapter                start without adapters\n"
        "  --device ADAPTER,ADDRESS,METHOD[,ANSWER[,LINK_DELAY_MS]]\n"
        "                              a remote device in range; METHOD is none, pin, passkey\n"
        "                              or confirm (repeatable)\n"
        "  --agent-timeout MS          how long to wait for an agent's answer (25000)\n"
        "  --help                      this text\n"
        "SIGTERM or SIGINT removes the adapters (releasing their agents) and ends the daemon;\n"
        "the control method Leave drops it off the bus without releasing anyone.\n",
        to);
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// A count of milliseconds: digits only, within what libdbus takes as a time-out.
std::optional<long> ParseMilliseconds(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value > INT_MAX) return std::nullopt;
    return value;
}

struct DeviceOption {
    std::string adapter;
    RemoteDevice device;
};

bool ParseDevice(const std::string& text, DeviceOption* out) {
    auto parts = Split(text, ',');
    if (parts.size() < 3 || parts.size() > 5) return false;
    auto address = CanonicalAddress(parts[1]);
    auto method = ParsePairingMethod(parts[2]);
    if (!address || !method) return false;
    out->adapter = parts[0];
    out->device.address = *address;
    out->device.method = *method;
    if (parts.size() > 3) out->device.answer = parts[3];
    if (parts.size() > 4) {
        auto delay = ParseMilliseconds(parts[4]);
        if (!delay) return false;
        out->device.link_delay = std::chrono::milliseconds(*delay);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {{"adapter", required_argument, nullptr, 'a'},
                                      {"no-adapter", no_argument, nullptr, 'n'},
                                      {"device", required_argument, nullptr, 'd'},
                                      {"agent-timeout", required_argument, nullptr, 't'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    std::vector<std::pair<std::string, std::string>> adapters;
    std::vector<DeviceOption> devices;
    bool no_adapter = false;
    DaemonOptions options;
    int opt;
    while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 'a': {
            auto parts = Split(optarg, ',');
            if (parts.size() != 2) {
                std::fprintf(stderr, "bluetoothd-sim: --adapter wants NAME,ADDRESS\n");
                return 2;
            }
            adapters.emplace_back(parts[0], parts[1]);
            break;
        }
        case 'n': no_adapter = true; break;
        case 'd': {
            DeviceOption device;
            if (!ParseDevice(optarg, &device)) {
                std::fprintf(stderr, "bluetoothd-sim: bad --device %s\n", optarg);
                return 2;
            }
            devices.push_back(std::move(device));
            break;
        }
        case 't': {
            // libdbus aborts on a negative time-out other than its "default" -1; 0 would fail
            // every agent call at once.
            auto timeout = ParseMilliseconds(optarg);
            if (!timeout || *timeout == 0) {
                std::fprintf(stderr, "bluetoothd-sim: --agent-timeout wants a positive MS\n");
                return 2;
            }
            options.agent_timeout = std::chrono::milliseconds(*timeout);
            break;
        }
        case 'h': Usage(stdout); return 0;
        default: Usage(stderr); return 2;
        }
    }
    if (adapters.empty() && !no_adapter) adapters.emplace_back("hci0", "00:11:22:33:44:55");

    addons::sim::ScopedError error;
    // A private connection: leaving the bus closes it while the process goes on.
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get());
    if (!connection) {
        std::fprintf(stderr, "bluetoothd-sim: cannot reach the system bus: %s\n", error.message());
        return 1;
    }
    addons::sim::PrivateConnectionPtr connection_owner(connection);
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    int owned =
        dbus_bus_request_name(connection, kBusName, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "bluetoothd-sim: cannot own %s: %s\n", kBusName,
                     error.is_set() ? error.message() : "the name has another owner");
        return 1;
    }

    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    MainLoop loop(connection);
    int status = 0;
    {
        ObjectLayer bus(connection);
        Daemon daemon(bus, loop, options);
        daemon.publish_manager();
        bool leaving = false;
        bus.add_interface(kControlPath, ControlInterface(daemon, [&] {
                              leaving = true;
                              loop.quit();
                          }));
        for (const auto& [name, address] : adapters) {
            Failure failure;
            if (!daemon.add_adapter(name, address, &failure)) {
                std::fprintf(stderr, "bluetoothd-sim: adapter %s: %s\n", name.c_str(),
                             failure.text.c_str());
                return 2;
            }
        }
        for (auto& option : devices) {
            Adapter* adapter = daemon.find_adapter(option.adapter);
            auto failure = adapter ? daemon.add_device(*adapter, option.device)
                                   : std::optional<Failure>(Failure{"", "no such adapter"});
            if (failure) {
                std::fprintf(stderr, "bluetoothd-sim: device %s: %s\n",
                             option.device.address.c_str(), failure->text.c_str());
                return 2;
            }
        }
        Log("ready: %s is %s", kBusName, dbus_bus_get_unique_name(connection));
        loop.run(&g_stop);
        if (!leaving && dbus_connection_get_is_connected(connection)) {
            Log("stopping");
            daemon.remove_all_adapters();
            dbus_connection_flush(connection);
        } else if (!dbus_connection_get_is_connected(connection)) {
            Log("the bus closed the connection");
            status = 1;
        }
    }
    Log("gone");
    return status;
}
