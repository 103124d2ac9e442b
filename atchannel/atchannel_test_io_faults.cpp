#include "atchannel_test_io_faults.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace atchannel::testing {
namespace {

// The device faults apply to: character devices by device number, anything else by inode.
std::atomic<bool> g_armed{false};
dev_t g_dev = 0;
ino_t g_ino = 0;
dev_t g_rdev = 0;
bool g_is_char = false;

std::atomic<int> g_write_error{0};
std::atomic<int> g_write_countdown{0};  // the write that fails: 1 the next, 0 none

// True for the write that is to fail (errno is then set).
bool write_fails() {
    int left = g_write_countdown.load();
    while (left > 0 && !g_write_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return false;
    errno = g_write_error.load();
    return true;
}
std::atomic<bool> g_interrupt{false};

// Each thread alternates per kind of call: its first call of a kind is interrupted, the retry
// goes through, and so on. (One alternation for all kinds would let a retry loop of two calls,
// poll then read, interrupt the read every time.)
enum Call { kRead, kWrite, kPoll, kSleep, kWait, kCalls };
thread_local bool t_interrupted_last[kCalls] = {};

bool interrupt_this_call(Call call) {
    if (!g_interrupt.load()) return false;
    t_interrupted_last[call] = !t_interrupted_last[call];
    return t_interrupted_last[call];
}

bool is_device(int fd) {
    if (!g_armed.load()) return false;
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    if (g_is_char) return S_ISCHR(status.st_mode) && status.st_rdev == g_rdev;
    return status.st_dev == g_dev && status.st_ino == g_ino;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// With a 64-bit time_t on a 32-bit machine the C library's headers name the calls that take a
// timespec after their 64-bit versions, and so do the definitions below.
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
constexpr const char kNanosleep[] = "__nanosleep64";
constexpr const char kClockwait[] = "__pthread_cond_clockwait64";
#else
constexpr const char kNanosleep[] = "nanosleep";
constexpr const char kClockwait[] = "pthread_cond_clockwait";
#endif

}  // namespace

IoFaultInterposer::IoFaultInterposer(int fd) {
    struct stat status {};
    fstat(fd, &status);
    g_dev = status.st_dev;
    g_ino = status.st_ino;
    g_rdev = status.st_rdev;
    g_is_char = S_ISCHR(status.st_mode);
    g_armed.store(true);
}

IoFaultInterposer::~IoFaultInterposer() {
    g_interrupt.store(false);
    g_write_countdown.store(0);
    g_armed.store(false);
}

void IoFaultInterposer::fail_write(int nth, int error) {
    g_write_error.store(error);
    g_write_countdown.store(nth);
}

void IoFaultInterposer::interrupt_every_call(bool on) {
    g_interrupt.store(on);
}

IoFaultInterposer::Counts& IoFaultInterposer::counts() {
    static Counts counts;
    return counts;
}

}  // namespace atchannel::testing

using atchannel::testing::interrupt_this_call;
using atchannel::testing::IoFaultInterposer;
using atchannel::testing::is_device;
using atchannel::testing::kPoll;
using atchannel::testing::kRead;
using atchannel::testing::kSleep;
using atchannel::testing::kWait;
using atchannel::testing::kWrite;
using atchannel::testing::next;

extern "C" {

ssize_t read(int fd, void* into, size_t count) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (is_device(fd) && interrupt_this_call(kRead)) {
        ++IoFaultInterposer::counts().interrupted_reads;
        errno = EINTR;
        return -1;
    }
    return real(fd, into, count);
}

ssize_t write(int fd, const void* bytes, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (is_device(fd)) {
        if (atchannel::testing::write_fails()) {
            ++IoFaultInterposer::counts().failed_writes;
            return -1;
        }
        if (interrupt_this_call(kWrite)) {
            ++IoFaultInterposer::counts().interrupted_writes;
            errno = EINTR;
            return -1;
        }
    }
    return real(fd, bytes, count);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static auto real = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    bool on_device = false;
    for (nfds_t i = 0; i < count && !on_device; ++i) on_device = is_device(fds[i].fd);
    if (on_device && interrupt_this_call(kPoll)) {
        ++IoFaultInterposer::counts().interrupted_polls;
        errno = EINTR;
        return -1;
    }
    return real(fds, count, timeout);
}

int nanosleep(const struct timespec* wanted, struct timespec* left) {
    static auto real =
        next<int (*)(const struct timespec*, struct timespec*)>(atchannel::testing::kNanosleep);
    if (wanted != nullptr && interrupt_this_call(kSleep)) {
        long long total = wanted->tv_sec * 1000000000LL + wanted->tv_nsec;
        long long half = total / 2;
        timespec first{static_cast<time_t>(half / 1000000000LL),
                       static_cast<long>(half % 1000000000LL)};
        real(&first, nullptr);
        if (left != nullptr) {
            long long rest = total - half;
            *left = timespec{static_cast<time_t>(rest / 1000000000LL),
                             static_cast<long>(rest % 1000000000LL)};
        }
        ++IoFaultInterposer::counts().interrupted_sleeps;
        errno = EINTR;
        return -1;
    }
    return real(wanted, left);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    static auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
    if (interrupt_this_call(kWait)) {
        ++IoFaultInterposer::counts().spurious_wakeups;
        return 0;
    }
    return real(cond, mutex);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline) {
    static auto real =
        next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>(
            atchannel::testing::kClockwait);
    if (interrupt_this_call(kWait)) {
        ++IoFaultInterposer::counts().spurious_wakeups;
        return 0;
    }
    return real(cond, mutex, clock, deadline);
}

}  // extern "C"
