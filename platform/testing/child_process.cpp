/*
 * Starts a program with its output and error on pipes, collects both as text, and ends and reaps
 * it within bounded waits. The waits read through pump and read_ready on the caller's thread and
 * learn of the exit through reap, which stores the status once. After keep_reading a thread of the
 * object fills the same strings and descriptors without a lock, so the waits and the destructor
 * join it through stop_reading before they touch them. Destruction ends the child first and
 * searches its error text for sanitizer reports afterwards, because a leak report is written only
 * at exit.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace addons::testing {

using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> g_reports{0};

void print_report(const std::string& program, pid_t pid, const std::string& err) {
    std::fprintf(stderr, "%s (pid %d) ended with a sanitizer report:\n%s\n", program.c_str(),
                 static_cast<int>(pid), err.c_str());
}

// Atomic, like the counter, because children may be destroyed on several threads.
std::atomic<ChildProcess::ReportHandler> g_report_handler{print_report};

}  // namespace

int ChildProcess::sanitizer_reports() {
    return g_reports.load();
}

ChildProcess::ReportHandler ChildProcess::set_report_handler(ReportHandler handler) {
    // A null handler brings back the printing one, so the destructor can call the stored pointer
    // unchecked.
    return g_report_handler.exchange(handler ? handler : print_report);
}

bool ChildProcess::has_sanitizer_report(const std::string& err) {
    // Undefined-behaviour findings usually read "file:line:col: runtime error: ..." with no ERROR
    // prefix, hence the bare mark.
    for (const char* mark :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
          "ERROR: ThreadSanitizer", "runtime error: ", "ERROR: UndefinedBehaviorSanitizer"}) {
        if (err.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::optional<ChildProcess> ChildProcess::start(const Options& options) {
    if (options.argv.empty()) return std::nullopt;
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy
    // of a write end would hold back end of file. The copies dup2 makes on 1 and 2 lack the flag
    // and survive execve.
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
        // "PATH=/bin" gives "PATH"; an entry without '=' is taken whole, as find returns npos.
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& gone : options.unset_env) replaced = replaced || gone == name;
        for (const auto& set : options.env) replaced = replaced || set.first == name;
        if (!replaced) env_texts.push_back(std::move(text));
    }
    for (const auto& [name, value] : options.env) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once env_texts is complete, since its growth would move the strings
    // they point into.
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        return std::nullopt;
    }
    if (pid == 0) {
        // A test program that crashes or is killed takes its children with it; if it is already
        // gone, the signal would never come.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        // A child that reads its input sees end of file at once instead of waiting on the runner's
        // terminal.
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        // The test runner may block or ignore signals; the child starts from the defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        dprintf(STDERR_FILENO, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // The parent's write ends must go, or the pipes would never reach end of file while this
    // process lives.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildProcess child;
    child.program_ = options.argv[0];
    child.term_limit_ = options.term_limit;
    child.pid_ = pid;
    child.out_fd_.reset(out_pipe[0]);
    child.err_fd_.reset(err_pipe[0]);
    return child;
}

// The moved-from object keeps pid -1, so its destructor neither signals nor reports the child. The
// reader thread is not carried over, as it holds the old object's address.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : program_(std::move(other.program_)),
      term_limit_(other.term_limit_),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() {
    stop_reading();
    if (pid_ <= 0) return;
    end();
    if (has_sanitizer_report(err_)) {
        // Counted before the handler runs, so a handler that asks for the total sees this report
        // included.
        ++g_reports;
        g_report_handler.load()(program_, pid_, err_);
    }
}

void ChildProcess::end() {
    if (status_) return;
    send_signal(SIGTERM);
    // Waiting here also reads the pipes, so what the child writes while it shuts down reaches err_
    // before the search for reports.
    if (wait_exit(term_limit_)) return;
    std::fprintf(stderr, "%s (pid %d) still ran %lld ms after SIGTERM: killed\n", program_.c_str(),
                 static_cast<int>(pid_), static_cast<long long>(term_limit_.count()));
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so the wait may block; it also keeps a zombie from
    // staying behind.
    reap(true);
}

void ChildProcess::keep_reading() {
    if (reader_.joinable()) return;
    wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_fd_) {
        std::perror("eventfd");
        return;
    }
    reader_ = std::thread([this] {
        for (;;) {
            pollfd fds[3];
            nfds_t count = 0;
            // The wake-up always takes slot 0 and the open pipes follow, so the read loop starts
            // at 1 however many remain.
            fds[count++] = {wake_fd_.get(), POLLIN, 0};
            if (out_fd_) fds[count++] = {out_fd_.get(), POLLIN, 0};
            if (err_fd_) fds[count++] = {err_fd_.get(), POLLIN, 0};
            // With both pipes closed only the wake-up is left to wait for.
            if (poll(fds, count, -1) < 0 && errno != EINTR) return;
            // Leaves without reading the pipes; what is still in them waits for the next pump.
            if (fds[0].revents) return;
            for (nfds_t i = 1; i < count; ++i) {
                if (fds[i].revents != 0) read_ready(fds[i].fd);
            }
        }
    });
}

void ChildProcess::stop_reading() {
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    // The write makes the eventfd readable and so ends the thread's endless poll. An interrupted
    // write is repeated, since join would otherwise wait forever.
    while (write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
    wake_fd_.reset();
}

void ChildProcess::read_ready(int fd) {
    const bool is_out = out_fd_ && fd == out_fd_.get();
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        (is_out ? out_ : err_).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        (is_out ? out_fd_ : err_fd_).reset();
    }
}

bool ChildProcess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t count = 0;
    if (out_fd_) fds[count++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_) fds[count++] = {err_fd_.get(), POLLIN, 0};
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline, or under one millisecond left, gives 0: poll then takes what is ready
    // without waiting.
    int timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    int ready = poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
        if (fds[i].revents != 0) read_ready(fds[i].fd);
    }
    // Also true after a timeout or an interrupted poll, so callers check their own deadline.
    return out_fd_ || err_fd_;
}

bool ChildProcess::wait_for(const std::string& stream_name, const std::string& text,
                            std::chrono::milliseconds limit) {
    stop_reading();
    const std::string& stream = stream_name == "out" ? out_ : err_;
    auto deadline = Clock::now() + limit;
    // The whole text is searched each time, so a match split over two reads is found, and text
    // read earlier counts at once.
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
    stop_reading();
    auto deadline = Clock::now() + period;
    while (Clock::now() < deadline) {
        if (!pump(deadline)) {
            // Both pipes closed: nothing more can arrive, but keep the promised pause short.
            break;
        }
    }
}

bool ChildProcess::reap(bool block) {
    // A reaped pid may be given to another process, so it is never waited for twice.
    if (status_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // Exit code 3 stays 3; an end by SIGTERM (15) becomes 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    stop_reading();
    auto deadline = Clock::now() + limit;
    while (!reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        // Reading keeps a chatty child from blocking on a full pipe; when both pipes are closed
        // the child is about to end, so poll its status in short steps.
        if (!pump(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)))) {
            usleep(2000);
        }
    }
    // The child is gone; what is left in the pipes (a grandchild may hold them) is read briefly.
    auto drain_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    // The drain stays inside the caller's limit: with 200 ms of it left, it lasts at most 200 ms,
    // not 500.
    while (Clock::now() < drain_deadline && pump(drain_deadline)) {
    }
    return status_;
}

bool ChildProcess::running() {
    // This reaps a child that has ended and keeps its status for wait_exit. It does not read the
    // pipes, so a child blocked on a full one still counts as running.
    return !reap(false);
}

void ChildProcess::send_signal(int signal) {
    // Once the child is reaped its pid may name another process, so nothing is sent.
    if (pid_ > 0 && !status_) kill(pid_, signal);
}

}  // namespace addons::testing
