/*
 * Runs a program through fork and execve with its output on two pipes, and follows it without a
 * helper thread. The text, pause and exit waits are loops around pump, which does one poll and at
 * most one read per pipe, so whatever one wait collects stays there for the next. The exit status
 * is stored once by reap; from then on the pid is neither waited for nor signalled, since the
 * system may give it to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace addons::testing {

using Clock = std::chrono::steady_clock;

std::optional<ChildProcess> ChildProcess::start(const Options& options) {
    if (options.argv.empty()) return std::nullopt;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the started program; the copies that dup2 makes
    // below do not inherit the flag, so its output streams stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return std::nullopt;
    }
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // setenv and unsetenv allocate, which a forked child of a threaded process must not do: the
    // child's environment is built here and handed to execve.
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& gone : options.unset_env) replaced = replaced || gone == name;
        for (const auto& set : options.env) replaced = replaced || set.first == name;
        if (!replaced) env_texts.push_back(std::move(text));
    }
    // Added after the filter, so a name listed in both env and unset_env ends up set.
    for (const auto& [name, value] : options.env) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once env_texts is complete, because growing the vector would move
    // the strings.
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        // The test runner may block or ignore signals; the child starts from the defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        // Standard error is already the pipe here, so a program that cannot be executed still
        // gives the caller a child, one that exits with 127 and has this text in err().
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // While the parent held a write end, its reads would never reach end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildProcess child;
    child.pid_ = pid;
    child.out_fd_.reset(out_pipe[0]);
    child.err_fd_.reset(err_pipe[0]);
    return child;
}

// The source is left with pid -1, so its destructor does not kill the child that now belongs to
// the new object; start() relies on this when it moves the child into the optional.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    if (!status_) {
        // SIGKILL cannot be caught or ignored, so the blocking reap that follows comes to an end
        // and leaves no zombie.
        kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ChildProcess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_) fds[count++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_) fds[count++] = {err_fd_.get(), POLLIN, 0};
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the deadline has passed, the timeout is 0 and poll still picks up what is ready.
    int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    int ready = poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        // A closed write end shows up as POLLHUP although only POLLIN was asked for; the read then
        // returns the remaining data first and 0 at the end.
        if (fds[i].revents == 0) continue;
        // The slot number cannot tell the streams apart: with standard output closed, standard
        // error moves to slot 0.
        bool is_out = out_fd_ && fds[i].fd == out_fd_.get();
        char buffer[4096];
        // At most 4096 bytes per call, so 10000 waiting bytes take three calls.
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (is_out ? out_ : err_).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            (is_out ? out_fd_ : err_fd_).reset();
        }
    }
    return out_fd_ || err_fd_;
}

bool ChildProcess::wait_for(const std::string& stream_name, const std::string& text,
                            std::chrono::milliseconds limit) {
    const std::string& stream = stream_name == "out" ? out_ : err_;
    auto deadline = Clock::now() + limit;
    // Searches all output since the start, so text that arrived before this call counts at once.
    while (stream.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(deadline)) break;
    }
    return stream.find(text) != std::string::npos;
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for("out", text, limit);
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for("err", text, limit);
}

void ChildProcess::read_for(std::chrono::milliseconds period) {
    auto deadline = Clock::now() + period;
    while (Clock::now() < deadline) {
        if (!pump(deadline)) {
            // Both pipes closed: nothing more can arrive, but keep the promised pause short.
            break;
        }
    }
}

bool ChildProcess::reap(bool block) {
    if (status_) return true;
    int status = 0;
    pid_t r;
    do {
        // With WNOHANG a running child gives 0, which is not its pid, so the result is false.
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // Exit code 3 stays 3, and death by SIGTERM, signal 15, becomes 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!reap(false)) {
        // The child is left running, so the caller can signal it or wait again.
        if (Clock::now() >= deadline) return std::nullopt;
        // Reading keeps a chatty child from blocking on a full pipe; when both pipes are closed
        // the child is about to end, so poll its status in short steps.
        if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)))) {
            usleep(2000);
        }
    }
    // The child is gone; what is left in the pipes (a grandchild may hold them) is read briefly.
    auto drain_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    // Bound by the caller's limit too: if the child ends with 30 ms left, draining stops after 30
    // ms.
    while (Clock::now() < drain_deadline && pump(drain_deadline)) {
    }
    return status_;
}

bool ChildProcess::running() {
    return !reap(false);
}

void ChildProcess::send_signal(int signal) {
    // A moved-from object holds -1, which kill() would take as every process it may signal.
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

}  // namespace addons::testing
