#pragma once
// A program started as a child process for a test or a harness: its standard output and standard
// error are collected through pipes, and every wait on it has a time limit. Single-threaded: the
// pipes are read only inside the waits, by the caller's thread. A child still running when the
// object goes is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace addons::testing {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;                         // argv[0] is the program path
        std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
        std::vector<std::string> unset_env;                    // removed from ours
    };

    // Starts the program; nullopt (and a message on standard error) if it cannot be started.
    static std::optional<ChildProcess> start(const Options& options);
    static std::optional<ChildProcess> start(std::vector<std::string> argv) {
        Options options;
        options.argv = std::move(argv);
        return start(options);
    }

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // Everything read so far.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads until standard output (or error) contains `text`, the child's pipes close, or the
    // limit passes; true if the text is there.
    bool wait_for_out(const std::string& text, std::chrono::milliseconds limit);
    bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);

    // Reads whatever arrives during `period` (to see that something does NOT happen).
    void read_for(std::chrono::milliseconds period);

    // Waits for the child to end and reads its pipes to the end. The exit status, or 128 + the
    // signal number if a signal ended it; nullopt if it is still running after the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    bool running();
    void send_signal(int signal);

private:
    ChildProcess() = default;
    // Reads what is available, waiting at most until `deadline`; false when both pipes are at
    // end of file.
    bool pump(std::chrono::steady_clock::time_point deadline);
    bool reap(bool block);
    bool wait_for(const std::string& stream_name, const std::string& text,
                  std::chrono::milliseconds limit);

    pid_t pid_ = -1;
    std::optional<int> status_;
    addons::unique_fd out_fd_;
    addons::unique_fd err_fd_;
    std::string out_;
    std::string err_;
};

}  // namespace addons::testing
