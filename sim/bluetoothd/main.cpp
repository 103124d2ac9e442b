// bluetoothd-sim: the Bluetooth daemon stand-in. It owns "org.bluez" on the system bus (which a
// test points at a private bus through DBUS_SYSTEM_BUS_ADDRESS), serves the manager and adapter
// interfaces and the control interface, hosts plug-ins, and logs everything it does on standard
// output.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "address.h"
#include "daemon.h"
#include "embedded_daemon.h"
#include "log.h"
#include "parse_number.h"
#include "program_version.h"

namespace {

using namespace addons::bluetoothd;

// The one thing the signal handler shares with the loop. volatile sig_atomic_t is the type a
// handler may write while ordinary code reads it.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
}

void usage(FILE* to) {
    std::fputs(
        "Usage: bluetoothd-sim [options]\n"
        "  --adapter NAME,ADDRESS      add an adapter (repeatable; the first is the default).\n"
        "                              Without any, one adapter hci0,00:11:22:33:44:55 is added\n"
        "  --no-adapter                start without adapters\n"
        "  --device ADAPTER,ADDRESS,METHOD[,ANSWER[,LINK_DELAY_MS]]\n"
        "                              a remote device in range; METHOD is none, pin, passkey\n"
        "                              or confirm (repeatable)\n"
        "  --agent-timeout MS          how long to wait for an agent's answer (25000)\n"
        "  --plugin-dir DIR            loads the plug-ins (*.so) of DIR (repeatable)\n"
        "  --no-attribute-server       main_opts.attrib_server is FALSE (TRUE by default)\n"
        "  --refuse-interface NAME     plug-ins cannot register the D-Bus interface NAME\n"
        "                              (repeatable)\n"
        "  --help                      this text\n"
        "  --version                   the version\n"
        "SIGTERM or SIGINT runs the plug-ins' exit, removes the adapters (releasing their\n"
        "agents) and ends the daemon; the control method Leave drops it off the bus without\n"
        "releasing anyone. Exit status: 0 stopped or left, 1 the bus cannot be reached or closed\n"
        "the connection, 2 a bad option or an adapter or device that cannot be added.\n",
        to);
}

std::vector<std::string> split(const std::string& text, char separator) {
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
std::optional<int32_t> parse_milliseconds(const std::string& text) {
    return addons::cli::parse_number<int32_t>(text, 0, INT32_MAX);
}

// Holds the adapter by name, because no adapter exists yet while the options are being parsed;
// main looks it up once they have been added.
struct DeviceOption {
    std::string adapter;
    RemoteDevice device;
};

// The --device value; empty, or the reason naming the field that is wrong.
std::string parse_device(const std::string& text, DeviceOption* out) {
    auto parts = split(text, ',');
    if (parts.size() < 3 || parts.size() > 5) {
        return "wants ADAPTER,ADDRESS,METHOD[,ANSWER[,LINK_DELAY_MS]]";
    }
    auto address = canonical_address(parts[1]);
    if (!address) {
        return "ADDRESS " + parts[1] + " is not six hexadecimal pairs (AA:BB:CC:DD:EE:FF)";
    }
    auto method = parse_pairing_method(parts[2]);
    if (!method) return "METHOD " + parts[2] + " is not none, pin, passkey or confirm";
    out->adapter = parts[0];
    out->device.address = *address;
    out->device.method = *method;
    if (parts.size() > 3) out->device.answer = parts[3];
    if (parts.size() > 4) {
        auto delay = parse_milliseconds(parts[4]);
        if (!delay) return "LINK_DELAY_MS " + parts[4] + " is not a count of milliseconds";
        out->device.link_delay = std::chrono::milliseconds(*delay);
    }
    return "";
}

// The --adapter value; empty, or the reason.
std::string parse_adapter(const std::string& text, std::pair<std::string, std::string>* out) {
    auto parts = split(text, ',');
    if (parts.size() != 2) return "wants NAME,ADDRESS";
    if (!valid_adapter_name(parts[0])) {
        return "NAME " + parts[0] + " is not letters, digits and _ (an object path element)";
    }
    if (!canonical_address(parts[1])) {
        return "ADDRESS " + parts[1] + " is not six hexadecimal pairs (00:11:22:33:44:55)";
    }
    *out = {parts[0], parts[1]};
    return "";
}

int usage_error(const std::string& reason) {
    std::fprintf(stderr, "bluetoothd-sim: %s\n", reason.c_str());
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static const option kOptions[] = {{"adapter", required_argument, nullptr, 'a'},
                                      {"no-adapter", no_argument, nullptr, 'n'},
                                      {"device", required_argument, nullptr, 'd'},
                                      {"agent-timeout", required_argument, nullptr, 't'},
                                      {"plugin-dir", required_argument, nullptr, 'p'},
                                      {"no-attribute-server", no_argument, nullptr, 'A'},
                                      {"refuse-interface", required_argument, nullptr, 'r'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    std::vector<std::pair<std::string, std::string>> adapters;
    std::vector<DeviceOption> devices;
    bool no_adapter = false;
    bool attribute_server = true;
    std::vector<std::string> plugin_dirs;
    DaemonOptions options;
    std::set<std::string> refused_interfaces;
    int opt;
    while ((opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        switch (opt) {
        case 'a': {
            std::pair<std::string, std::string> adapter;
            std::string reason = parse_adapter(optarg, &adapter);
            if (!reason.empty()) {
                return usage_error(std::string("--adapter ") + optarg + ": " + reason);
            }
            adapters.push_back(std::move(adapter));
            break;
        }
        case 'n': no_adapter = true; break;
        case 'd': {
            DeviceOption device;
            std::string reason = parse_device(optarg, &device);
            if (!reason.empty()) {
                return usage_error(std::string("--device ") + optarg + ": " + reason);
            }
            devices.push_back(std::move(device));
            break;
        }
        case 't': {
            // libdbus aborts on a negative time-out other than its "default" -1; 0 would fail
            // every agent call at once.
            auto timeout = parse_milliseconds(optarg);
            if (!timeout || *timeout == 0) {
                return usage_error(std::string("--agent-timeout ") + optarg +
                                   ": wants a positive count of milliseconds up to 2147483647");
            }
            options.agent_timeout = std::chrono::milliseconds(*timeout);
            break;
        }
        case 'p':
            if (access(optarg, R_OK | X_OK) != 0) {
                std::fprintf(stderr, "bluetoothd-sim: --plugin-dir %s: %s\n", optarg,
                             std::strerror(errno));
                return 2;
            }
            {
                struct stat info {};
                if (stat(optarg, &info) != 0 || !S_ISDIR(info.st_mode)) {
                    std::fprintf(stderr, "bluetoothd-sim: --plugin-dir %s: %s\n", optarg,
                                 std::strerror(ENOTDIR));
                    return 2;
                }
            }
            plugin_dirs.push_back(optarg);
            break;
        case 'A': attribute_server = false; break;
        case 'r':
            if (!dbus_validate_interface(optarg, nullptr)) {
                return usage_error(std::string("--refuse-interface ") + optarg +
                                   ": not a D-Bus interface name");
            }
            refused_interfaces.insert(optarg);
            break;
        case 'h': usage(stdout); return 0;
        case 'V': addons::cli::print_version("bluetoothd-sim"); return 0;
        default:
            // getopt_long has named the option already.
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) return usage_error(std::string("unexpected argument ") + argv[optind]);
    if (adapters.empty() && !no_adapter) adapters.emplace_back("hci0", "00:11:22:33:44:55");

    auto embedded = EmbeddedDaemon::start(options, attribute_server, refused_interfaces);
    if (!embedded) return 1;
    Daemon& daemon = embedded->daemon();

    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Plug-ins first, as the daemon starts them before its adapters come up: their drivers
    // probe each adapter as it is added.
    // A directory that cannot be listed (logged) is the bad command line that access() could
    // not see: a daemon without its plug-ins must not look like one that has them.
    bool unreadable = false;
    if (!plugin_dirs.empty()) embedded->load_plugins(plugin_dirs, &unreadable);
    if (unreadable) return 2;
    for (const auto& [name, address] : adapters) {
        auto added = daemon.add_adapter(name, address);
        if (!added) {
            std::fprintf(stderr, "bluetoothd-sim: adapter %s: %s\n", name.c_str(),
                         added.error().text.c_str());
            return 2;
        }
    }
    for (auto& option : devices) {
        Adapter* adapter = daemon.find_adapter(option.adapter);
        auto added =
            adapter
                ? daemon.add_device(*adapter, option.device)
                : addons::Result<void, Failure>(addons::unexpected(Failure{"", "no such adapter"}));
        if (!added) {
            std::fprintf(stderr, "bluetoothd-sim: device %s: %s\n", option.device.address.c_str(),
                         added.error().text.c_str());
            return 2;
        }
    }
    log_line("ready: %s is %s", kBusName, dbus_bus_get_unique_name(embedded->connection()));
    embedded->run(&g_stop);
    int status = 0;
    if (embedded->left()) {
        // nothing more: the destructor cuts the connection
    } else if (embedded->connected()) {
        log_line("stopping");
    } else {
        log_line("the bus closed the connection");
        status = 1;
    }
    embedded.reset();
    log_line("gone");
    return status;
}
