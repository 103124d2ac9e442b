#include "private_bus.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace addons::sim {

const char* PrivateBus::config_file() {
    return ADDONS_SIM_BUS_CONFIG;
}

std::unique_ptr<PrivateBus> PrivateBus::start() {
    ChildProcess::Options options;
    options.argv = {ADDONS_DBUS_DAEMON, std::string("--config-file=") + config_file(),
                    "--print-address", "--nofork", "--nopidfile"};
    auto daemon = ChildProcess::start(options);
    if (!daemon) return nullptr;
    if (!daemon->wait_for_out("\n", std::chrono::seconds(10))) {
        std::fprintf(stderr, "dbus-daemon gave no address: %s\n", daemon->err().c_str());
        return nullptr;
    }
    std::unique_ptr<PrivateBus> bus(new PrivateBus(std::move(*daemon)));
    const std::string& out = bus->daemon_->out();
    bus->address_ = out.substr(0, out.find('\n'));
    // The daemon logs on standard error (refused messages, clients cut off); a pipe nobody reads
    // fills after 64 KiB and the daemon then blocks, and every client with it.
    bus->daemon_->keep_reading();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address_.c_str(), 1);
    return bus;
}

void PrivateBus::stop(int signal) {
    if (!daemon_) return;
    daemon_->send_signal(signal);
    if (!daemon_->wait_exit(std::chrono::seconds(5))) daemon_->send_signal(SIGKILL);
    log_ = daemon_->err();
    daemon_.reset();
}

PrivateBus::~PrivateBus() {
    stop();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace addons::sim
