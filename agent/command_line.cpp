#include "command_line.h"

#include <dbus/dbus.h>
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "program_version.h"

namespace agent {

namespace {

constexpr const char kVersion[] = "orvelle-1.2.3.10";

void print_usage(std::FILE* to) {
    std::fprintf(to, "Bluetooth agent ver %s\n\n", kVersion);
    std::fputs(
        "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n",
        to);
    std::fputs(
        "Options (before the passkey; every word from the passkey on is positional):\n"
        "  -a, --adapter ADAPTER    the adapter, as the daemon's FindAdapter takes it (a\n"
        "                           name such as hci0, or an address); default: the\n"
        "                           daemon's default adapter\n"
        "  -p, --path PATH          the agent's object path (default /org/bluez/agent_<pid>)\n"
        "  -c, --capabilites CAP    the I/O capability given to the daemon (default DisplayYesNo)\n"
        "  -d, --delay SECONDS      wait before answering PIN-code, passkey and confirmation\n"
        "                           requests (text that is not a number: no wait)\n"
        "  -r, --reject             answer the daemon's requests with org.bluez.Error.Rejected\n"
        "  -h, --help               this text\n"
        "      --version            the version\n"
        "With a device address the agent pairs with it and ends on the daemon's answer; without\n"
        "one it serves the adapter's requests until released or stopped (SIGINT, SIGTERM).\n"
        "Exit status: 0 done; 1 a usage error or a failure (no bus, no adapter, registration\n"
        "refused, the pairing answered with an error).\n",
        to);
}

// The agent's callers know its usage errors by status 1, the status of every other startup
// failure, and get the reason alone on standard error (getopt's own wording where getopt found it).
int usage_error(const char* reason) {
    if (reason != nullptr) std::fputs(reason, stderr);
    return 1;
}

// No passkey: the reason on standard error, and the version and usage on standard output as for
// --help, but with status 1.
int missing_passkey() {
    std::fputs("No passkey given\n", stderr);
    print_usage(stdout);
    return 1;
}

// Every text the agent puts into a D-Bus message must be valid there: libdbus aborts the
// program on an invalid string or object path instead of failing the call.
bool check_text(const char* text, const char* what) {
    if (dbus_validate_utf8(text, nullptr)) return true;
    std::fprintf(stderr, "Invalid %s\n", what);
    return false;
}

// The delay in seconds, read as atoi reads it (leading blanks, a sign, digits; anything else
// gives 0), but without atoi's undefined result out of range. A negative count cannot be waited
// (sleep would take it as some 136 years), so it means no delay, like non-numeric text.
int parse_delay(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value < 0) return 0;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

int parse_command_line(int argc, char** argv, CommandLine* out) {
    char default_path[128];
    std::snprintf(default_path, sizeof default_path, "/org/bluez/agent_%d", getpid());

    // The long name "capabilites" is the program's own spelling; it is kept as is.
    static const option kOptions[] = {{"adapter", required_argument, nullptr, 'a'},
                                      {"path", required_argument, nullptr, 'p'},
                                      {"capabilites", required_argument, nullptr, 'c'},
                                      {"delay", required_argument, nullptr, 'd'},
                                      {"reject", no_argument, nullptr, 'r'},
                                      {"help", no_argument, nullptr, 'h'},
                                      // No short form: the short options are the program's own.
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    const char* path = nullptr;
    int opt;
    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", kOptions, nullptr)) != EOF) {
        switch (opt) {
        case 'a': out->adapter = optarg; break;
        case 'p':
            // Beyond the leading "/", the whole text must be an object path: libdbus would abort
            // on it when registering or sending it.
            if (optarg[0] != '/' || !dbus_validate_path(optarg, nullptr)) {
                return usage_error("Invalid path\n");
            }
            path = optarg;
            break;
        case 'c': out->capability = optarg; break;
        case 'd': out->delay = parse_delay(optarg); break;
        case 'r': out->reject = true; break;
        case 'h': print_usage(stdout); return 0;
        case 'V': addons::cli::print_version("agent"); return 0;
        default: return usage_error(nullptr);  // getopt_long has written the reason
        }
    }
    if (optind >= argc) return missing_passkey();
    out->passkey = argv[optind];
    if (optind + 1 < argc) out->device = argv[optind + 1];
    out->agent_path = path ? path : default_path;

    if (!check_text(out->passkey.c_str(), "passkey") ||
        (out->device && !check_text(out->device->c_str(), "device")) ||
        (out->adapter && !check_text(out->adapter, "adapter")) ||
        !check_text(out->capability, "capability")) {
        return usage_error(nullptr);
    }
    return -1;
}

}  // namespace agent
