#pragma once
// The channel's side of a scripted-modem test: reading what the modem sent, with a limit.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace addons::sim::testing {

// Reads from fd until `want` has arrived or `limit` has passed; returns all that was read.
inline std::string read_until(int fd, const std::string& want, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    std::string got;
    auto deadline = Clock::now() + limit;
    while (got.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[1024];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace addons::sim::testing
