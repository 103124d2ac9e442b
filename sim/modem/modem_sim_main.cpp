// modem-sim: runs a command inside a modem test bed and narrates what passes on each device.
//
//   modem-sim [--rules FILE] [--device PATH]... [--power TEXT | --no-power] [--log FILE]
//             [--quiet] -- COMMAND [ARGS...]
//
// The test bed needs no preload in this process: it creates the devices and sets $UMOCKDEV_DIR,
// and COMMAND runs through umockdev-wrapper, whose preload in COMMAND (and whatever it starts)
// sends its opens of /dev and /sys paths into the test bed. The exit status is COMMAND's (128
// plus the signal number when a signal ended it; 2 for a usage error, 1 when the test bed
// cannot be made).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "modem_testbed.h"
#include "program_version.h"
#include "rules_file.h"
#include "unique_fd.h"

#ifndef MODEM_SIM_UMOCKDEV_WRAPPER
// A bare name is not looked up in the PATH by execv, so with this default it is normally the
// execvp call in run() that finds the wrapper.
#define MODEM_SIM_UMOCKDEV_WRAPPER "umockdev-wrapper"
#endif

namespace {

using addons::sim::ModemTestbed;

constexpr const char* kUsage =
    "usage: modem-sim [--rules FILE] [--device PATH]... [--power TEXT | --no-power]\n"
    "                 [--log FILE] [--quiet] -- COMMAND [ARGS...]\n"
    "       modem-sim -h | --help | --version\n"
    "Runs COMMAND with scripted modems behind the devices (default: all of /dev/mux_qsc3,\n"
    "/dev/mux_qsc6, /dev/mux_mtk7, /dev/ttyUSB2) and the power file\n"
    "/sys/devices/platform/xmm_power/state (default text \"ON\\n\"; TEXT takes \\n and the\n"
    "other escapes of the rules format), printing every exchange to standard error or FILE\n"
    "(nothing with --quiet). The rules format is in sim/modem/README.md. Exit status: COMMAND's\n"
    "(128 + the signal that ended it), 2 for a usage error or a bad rules or log file, 1 when\n"
    "the test bed cannot be made.\n";

struct Options {
    std::optional<std::string> rules_path;
    std::vector<std::string> devices;
    // No value means no power file at all, which differs from a file with empty text. When --power
    // and --no-power are both given, the later one wins.
    std::optional<std::string> power = std::string("ON\n");
    std::optional<std::string> log_path;
    bool quiet = false;
    std::vector<std::string> command;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "modem-sim: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    int i = 1;
    auto value = [&](const char* option) -> std::string {
        if (i + 1 >= argc) usage_error(std::string(option) + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        } else if (arg == "--rules") {
            o.rules_path = value("--rules");
        } else if (arg == "--device") {
            o.devices.push_back(value("--device"));
        } else if (arg == "--power") {
            try {
                o.power = addons::sim::decode_escapes(value("--power"));
            } catch (const std::exception& e) {
                usage_error(std::string("--power: ") + e.what());
            }
        } else if (arg == "--no-power") {
            o.power.reset();
        } else if (arg == "--log") {
            o.log_path = value("--log");
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--version") {
            addons::cli::print_version("modem-sim");
            std::exit(0);
        } else {
            usage_error("unknown option " + arg);
        }
    }
    for (; i < argc; ++i) o.command.push_back(argv[i]);
    if (o.command.empty()) usage_error("no command given (put it after --)");
    if (o.devices.empty()) o.devices = ModemTestbed::all_devices();
    return o;
}

// One narration line at a time, from all the modems' threads.
class Narrator {
public:
    // A null stream turns say() into a no-op, which is how --quiet works.
    explicit Narrator(std::FILE* out) : out_(out) {}
    void say(const std::string& device, char direction, const std::string& text) {
        if (!out_) return;
        // Held across the print and the flush, so lines from different modem threads cannot mix.
        std::lock_guard<std::mutex> lock(mutex_);
        // '*' marks an event rather than data, giving "mux_qsc3 opened", while an exchange keeps
        // its sign, as in "mux_qsc3 < AT+CIMI".
        if (direction == '*')
            std::fprintf(out_, "%s %s\n", device.c_str(), text.c_str());
        else
            std::fprintf(out_, "%s %c %s\n", device.c_str(), direction, text.c_str());
        std::fflush(out_);
    }

private:
    std::mutex mutex_;
    std::FILE* out_;
};

// The rules file's text; false (reported) when it cannot be read. A directory opens like a file
// and only fails when read, where a stream would just look empty: it is refused here.
bool read_rules(const std::string& path, std::string* text) {
    addons::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    int error = 0;
    if (!fd) {
        error = errno;
    } else if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = EISDIR;
    }
    char buffer[4096];
    while (error == 0) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        text->append(buffer, static_cast<size_t>(got));
    }
    if (error == 0) return true;
    std::fprintf(stderr, "modem-sim: cannot read %s: %s\n", path.c_str(), std::strerror(error));
    return false;
}

// Stays -1 while there is no child to signal. The handler's check matters, because kill() with -1
// would signal every process this user may signal.
pid_t g_child = -1;

// Hands the signal to the child and lets this process live on, so that run() can still collect the
// child's status and take down the test bed.
void forward_signal(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

int run(const Options& o) {
    std::string rules_text;
    if (o.rules_path) {
        if (!read_rules(*o.rules_path, &rules_text)) return 2;
        try {
            addons::sim::parse_rules(rules_text);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "modem-sim: %s: %s\n", o.rules_path->c_str(), e.what());
            return 2;
        }
    }

    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> log_file;
    std::FILE* out = o.quiet ? nullptr : stderr;
    if (o.log_path && !o.quiet) {
        log_file.reset(std::fopen(o.log_path->c_str(), "w"));
        if (!log_file) {
            std::fprintf(stderr, "modem-sim: cannot write %s: %s\n", o.log_path->c_str(),
                         std::strerror(errno));
            return 2;
        }
        out = log_file.get();
    }
    Narrator narrator(out);

    std::optional<ModemTestbed> bed;
    try {
        bed.emplace(o.devices, o.power);
        for (const auto& devnode : o.devices) {
            auto& modem = bed->modem(devnode);
            std::string name = devnode.substr(devnode.rfind('/') + 1);
            modem.set_trace([&narrator, name](char direction, const std::string& text) {
                narrator.say(name, direction, text);
            });
            if (o.rules_path) modem.load_rules(rules_text, devnode);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modem-sim: %s\n", e.what());
        return 1;
    }

    std::vector<std::string> args = {MODEM_SIM_UMOCKDEV_WRAPPER};
    args.insert(args.end(), o.command.begin(), o.command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &forward, nullptr);

    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "modem-sim: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        // The command runs against this process's modems: it goes when they go, also when this
        // process is killed (a test program that started it crashed).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
        ::execv(argv[0], argv.data());
        ::execvp("umockdev-wrapper", argv.data());  // the wrapper moved: try the PATH
        std::fprintf(stderr, "modem-sim: cannot run umockdev-wrapper: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    g_child = child;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = -1;

    // Let the modems see the last closes (a descendant may still be closing), briefly.
    for (const auto& devnode : o.devices) {
        auto& modem = bed->modem(devnode);
        for (int waited = 0; modem.device_open() && waited < 300; waited += 10) ::usleep(10'000);
    }
    bed.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

// With SIGPIPE ignored, a write to a reader that has gone fails with an error instead of ending
// the program before the test bed is taken down.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    return run(parse_options(argc, argv));
}
