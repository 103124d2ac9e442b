#pragma once
// A program started as a child process for a test or a harness: its standard output and standard
// error are collected through pipes, and every wait on it has a time limit. The pipes are read
// inside the waits, by the caller's thread, or (after keep_reading) by a thread of the object's
// own, for a child that writes while nobody waits on it.
//
// A child still running when the object goes gets SIGTERM, so that it ends as it would on the
// phone and the sanitizer builds see its leaks; only if it is still there after a bound does
// SIGKILL end it. A sanitizer report on the child's standard error (a leak, a fault, a data
// race, undefined behaviour) is passed to the report handler when the object goes: it is printed
// on standard error and, with child_report_check linked in, fails the running test.
//
// The child is killed when the thread that started it ends (PR_SET_PDEATHSIG), so that a test
// program that crashes leaves no buses or stand-ins behind: start children from a thread that
// outlives them (the test's own).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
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
        // How long the destructor waits after SIGTERM before it sends SIGKILL.
        std::chrono::milliseconds term_limit{10'000};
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

    // From now on a thread of this object reads the pipes as data arrives, so that the child
    // never blocks on a full pipe (a daemon logging while the test does other things). Until a
    // wait, read_for or the destructor stops that thread, out() and err() must not be used and
    // the object must not be moved.
    void keep_reading();

    // Waits for the child to end and reads its pipes to the end. The exit status, or 128 + the
    // signal number if a signal ended it; nullopt if it is still running after the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

    bool running();
    void send_signal(int signal);

    // Sanitizer reports found on children's standard error so far, in this process.
    static int sanitizer_reports();
    // What happens with each report (the program, its pid and its standard error): by default it
    // is printed on standard error. Returns the handler it replaces.
    using ReportHandler = void (*)(const std::string& program, pid_t pid, const std::string& err);
    static ReportHandler set_report_handler(ReportHandler handler);
    // True if `err` holds a report of one of the sanitizers.
    static bool has_sanitizer_report(const std::string& err);

private:
    ChildProcess() = default;
    void stop_reading();
    void end();
    // Reads what is available, waiting at most until `deadline`; false when both pipes are at
    // end of file.
    bool pump(std::chrono::steady_clock::time_point deadline);
    // One read of the ready pipe `fd`, added to its stream's text; the pipe is closed at its end
    // of file or on an error.
    void read_ready(int fd);
    bool reap(bool block);
    bool wait_for(const std::string& stream_name, const std::string& text,
                  std::chrono::milliseconds limit);

    std::string program_;
    std::chrono::milliseconds term_limit_{0};
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    addons::unique_fd wake_fd_;  // an eventfd that stops the reader thread
    addons::unique_fd out_fd_;
    addons::unique_fd err_fd_;
    std::string out_;
    std::string err_;
};

}  // namespace addons::testing
