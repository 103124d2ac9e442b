/*
 * Starts a program with its standard output and error on two pipes, gathers both until they close,
 * then collects the exit status. One deadline, set just after the spawn, covers both the reading
 * and the wait for the end. When it passes, the program is killed and still reaped, so the output
 * read so far is returned and no zombie stays behind. Failure to create a pipe or to spawn throws
 * instead.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "unique_fd.h"

extern char** environ;

namespace ostrel::testing {
namespace {

using addons::unique_fd;

struct Pipe {
    unique_fd read_end;
    unique_fd write_end;
};

Pipe make_pipe() {
    int ends[2];
    // Close-on-exec keeps the four pipe descriptors out of the child; only the copies made by dup2
    // survive there, since dup2 clears the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged = extra;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool overridden = false;
        // Comparing through the '=' matches whole names: for an inherited PATH, an extra
        // "PATHS=/x" differs at the fifth character and overrides nothing.
        for (const std::string& e : extra)
            overridden |= e.compare(0, name.size() + 1, name + "=") == 0;
        if (!overridden) merged.push_back(text);
    }
    return merged;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used; the
// closing null ends the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Reads both pipes until both reach end of file or the deadline passes; false on the deadline.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without limit. Less than a millisecond left
        // truncates to 0 and counts as expired.
        if (left.count() <= 0) return false;
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a bare hang-up included, because the read returning 0 is
            // what marks end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            ssize_t count = ::read(fds[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env, std::chrono::milliseconds limit) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), STDERR_FILENO);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(extra_env);
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    int spawned = ::posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(),
                                 env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("posix_spawnp: " + std::string(std::strerror(spawned)));
    // While the parent held a write end, its own reads would never reach end of file.
    out.write_end.reset();
    err.write_end.reset();

    ChildResult result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    result.finished =
        drain(out.read_end.get(), err.read_end.get(), result.out, result.err, deadline);
    int status = 0;
    bool reaped = false;
    // Both pipes closed does not mean the program has ended: wait for that too, within the limit.
    while (result.finished && !reaped) {
        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            reaped = true;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            result.finished = false;
        } else {
            ::usleep(5000);
        }
    }
    if (!reaped) {
        ::kill(pid, SIGKILL);
        pid_t waited;
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        reaped = waited == pid;
    }
    // After a death by signal, exit_status keeps its initial -1.
    if (reaped && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

}  // namespace ostrel::testing
