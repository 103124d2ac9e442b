// The preloadable stand-in for controller 0 behind a raw HCI socket (LD_PRELOAD=libhci_sim.so).
//
// socket(AF_BLUETOOTH, SOCK_RAW, BTPROTO_HCI) returns one end of an AF_UNIX SOCK_SEQPACKET pair,
// so the program gets a real descriptor that it polls, reads and closes as usual, one packet per
// read. poll and read are the kernel's own on that descriptor, so each costs a system call as on a
// real raw socket and readiness is never guessed. The other end belongs to the simulated
// controller. Every packet the program writes is answered at once, inside the write: the
// controller model produces its events and each one that passes the socket's HCI filter (held
// here, as the kernel holds it) is queued on the program's end. Paths under the phone's firmware
// directory are redirected to HCI_SIM_FIRMWARE_DIR.
//
// Every other descriptor and path goes straight to the next definition (libc, or a sanitizer
// runtime). Thread rules: one mutex guards the table of simulated sockets; the fast path of an
// unrelated descriptor only reads an atomic slot.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller_model.h"
#include "hci_filter.h"
#include "hex_text.h"
#include "unique_fd.h"

namespace hci_sim {
namespace {

// Makes a raw HCI socket out of a local socket pair by standing in front of the C library's
// socket, descriptor and file-opening calls. A descriptor call looks its number up in a table: a
// miss goes on to the next definition, a hit takes the lock before it touches the socket's state.
// Opening reads the configuration, binding attaches the controller, and only then are writes
// accepted. The write calls meet in one routine that gathers the bytes, asks the model for events
// and queues those the filter lets through, so a filter must be set before the command whose
// answer it should admit.
constexpr int kAfBluetooth = 31;
constexpr int kBtprotoHci = 1;
constexpr int kSolHci = 0;
constexpr int kHciDataDir = 1;
constexpr int kHciFilterOption = 2;
constexpr int kHciTimeStamp = 3;
constexpr uint16_t kChannelRaw = 0;
constexpr uint16_t kDevNone = 0xFFFF;
// Largest packet a write may carry, indicator byte included: 1028 bytes pass, 1029 fail with
// EINVAL.
constexpr size_t kMaxFrameSize = 1024 + 4;
// Size of the socket table. A descriptor at or above it cannot be simulated, so open_socket gives
// up with EMFILE when the pair lands there.
constexpr int kMaxFd = 4096;
// The closing slash belongs to the prefix: redirect() cuts all of it off and puts its own slash
// after the replacement directory.
constexpr char kFirmwareDirectory[] = "/system/etc/firmware/";

// RTLD_NEXT searches the libraries after this one, which keeps a wrapper from finding itself and
// recursing without end.
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
// Each use is a lambda with its own static pointer, looked up on first execution and kept.
// decltype takes the signature from the system header, so variadic functions such as open are
// called as variadic.
#define REAL(name)                                       \
    ([] {                                                \
        static auto fn = next<decltype(&::name)>(#name); \
        return fn;                                       \
    }())

// State of one simulated socket, owned by the table from open_socket until close takes it out and
// deletes it. The program's own descriptor is not stored, as it is the index in the table.
struct SimSocket {
    int peer = -1;  // the controller's end of the pair
    bool bound = false;
    // Separate from `bound`, because a bind to kDevNone succeeds without a controller. Writes then
    // fail with EBADFD.
    bool has_device = false;
    Filter filter;
    // This flag and the next are only stored and handed back by the socket options; they do not
    // change what is delivered.
    int data_dir = 0;
    int time_stamp = 0;
    ControllerConfig config;
    // Writes still to fail: a positive number counts down, 0 ends the failures and a negative
    // number never runs out.
    int write_failures_left = -1;
    size_t commands_received = 0;  // command packets answered so far (the scripted answers' index)
    // -1 when no path is configured or the file could not be opened; nothing is recorded then.
    int record_fd = -1;
    int filter_record_fd = -1;
};

// Null marks a descriptor that is not simulated. Entries are stored with release and loaded with
// acquire order, so a thread that sees a pointer also sees the finished object behind it.
std::atomic<SimSocket*> sockets[kMaxFd];
// Initialised statically, so it works even when a wrapper is called before this library's
// constructors have run.
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

class TableLock {
public:
    TableLock() { pthread_mutex_lock(&table_lock); }
    ~TableLock() { pthread_mutex_unlock(&table_lock); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
};

// In a test that fails allocations on purpose (platform/testing/alloc_failure.h), the program's
// allocations fail, never the controller's: while the stand-in works for a call, its allocations
// are not counted. The hooks are the injector's plain-C ones, weak: absent without it.
extern "C" void addons_alloc_failure_uncounted_enter() __attribute__((weak));
extern "C" void addons_alloc_failure_uncounted_leave() __attribute__((weak));

class StandInWork {
public:
    StandInWork() {
        if (addons_alloc_failure_uncounted_enter) addons_alloc_failure_uncounted_enter();
    }
    ~StandInWork() {
        if (addons_alloc_failure_uncounted_leave) addons_alloc_failure_uncounted_leave();
    }
    StandInWork(const StandInWork&) = delete;
    StandInWork& operator=(const StandInWork&) = delete;
};

// How a system call fails: -1 with errno set to `error`.
int fail_with(int error) {
    errno = error;
    return -1;
}

// Without the lock the result answers only whether the descriptor is simulated. To use the object,
// a caller must hold the lock and look it up again, since close may delete it in between.
SimSocket* lookup(int fd) {
    if (fd < 0 || fd >= kMaxFd) return nullptr;
    return sockets[fd].load(std::memory_order_acquire);
}

void write_all(addons::borrowed_fd fd, const std::string& text) {
    if (fd.get() < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = REAL(write)(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void trace(const SimSocket& sock, const std::string& line) {
    if (sock.config.trace) write_all(STDERR_FILENO, "hci-sim: " + line + "\n");
}

// Appending lets several sockets share one file without overwriting each other's lines.
int open_record(const std::string& path) {
    if (path.empty()) return -1;
    return REAL(open)(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

const char* event_name(uint8_t code) {
    switch (code) {
    case 0x0E: return "Command Complete";
    case 0x0F: return "Command Status";
    case 0x3E: return "LE Meta";
    default: return "event";
    }
}

std::string describe_packet(const uint8_t* bytes, size_t length) {
    char head[96];
    if (length >= 4 && bytes[0] == 0x01) {
        const unsigned opcode = bytes[1] | (bytes[2] << 8);
        std::snprintf(head, sizeof(head),
                      "command 0x%04x (ogf 0x%02x, ocf 0x%03x), %u parameter bytes", opcode,
                      opcode >> 10, opcode & 0x3FF, bytes[3]);
    } else if (length >= 2 && bytes[0] == 0x04) {
        std::snprintf(head, sizeof(head), "%s 0x%02x", event_name(bytes[1]), bytes[1]);
    } else {
        std::snprintf(head, sizeof(head), "packet");
    }
    return std::string(head) + ": " + addons::hex_text(bytes, length);
}

void record_filter(const SimSocket& sock, const char* what) {
    if (sock.filter_record_fd < 0) return;
    uint8_t record[kFilterRecordSize];
    sock.filter.to_record(record);
    write_all(sock.filter_record_fd,
              std::string(what) + " " + addons::hex_text(record, sizeof(record)) + "\n");
}

// The controller's side of one packet written by the program.
ssize_t receive_packet(SimSocket& sock, const uint8_t* bytes, size_t length) {
    const int opcode = length >= 4 && bytes[0] == 0x01 ? bytes[1] | (bytes[2] << 8) : -1;
    if (sock.config.write_errno != 0 && sock.write_failures_left != 0 &&
        (opcode < 0 || sock.config.in_scope(static_cast<uint16_t>(opcode)))) {
        if (sock.write_failures_left > 0) --sock.write_failures_left;
        trace(sock, std::string("write fails: ") + std::strerror(sock.config.write_errno));
        return fail_with(sock.config.write_errno);
    }
    // In the kernel's order: size, then the device, then the packet type.
    if (length < 4 || length > kMaxFrameSize) return fail_with(EINVAL);
    if (!sock.bound || !sock.has_device) return fail_with(EBADFD);
    switch (bytes[0]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x05: break;
    default: return fail_with(EINVAL);
    }
    write_all(sock.record_fd, addons::hex_text(bytes, length) + "\n");
    trace(sock, "< " + describe_packet(bytes, length));
    const size_t index = bytes[0] == 0x01 ? sock.commands_received++ : sock.commands_received;
    for (const Packet& event : bytes[0] == 0x01 ? answer_command(sock.config, index, bytes, length)
                                                : answer(sock.config, bytes, length)) {
        const char* fate = "delivered";
        if (!delivers(sock.filter, event.data(), event.size())) {
            fate = "filtered out";
        } else if (REAL(send)(sock.peer, event.data(), event.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <
                   0) {
            fate = "dropped: receive queue full";  // as the kernel drops for a full socket
        }
        trace(sock, "> " + describe_packet(event.data(), event.size()) + " (" + fate + ")");
    }
    return static_cast<ssize_t>(length);
}

ssize_t receive_gathered(int fd, const iovec* pieces, int count) {
    StandInWork work;
    if (count < 0) return fail_with(EINVAL);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const auto* base = static_cast<const uint8_t*>(pieces[i].iov_base);
        if (pieces[i].iov_len > kMaxFrameSize + 1 - bytes.size()) return fail_with(EINVAL);
        bytes.insert(bytes.end(), base, base + pieces[i].iov_len);
    }
    TableLock lock;
    SimSocket* sock = lookup(fd);
    if (!sock) return fail_with(EBADF);
    return receive_packet(*sock, bytes.data(), bytes.size());
}

int open_socket(int type) {
    std::vector<std::string> problems;
    ControllerConfig config = config_from_environment(problems);
    for (const auto& problem : problems) write_all(STDERR_FILENO, "hci-sim: " + problem + "\n");
    if (config.presence == ControllerConfig::Presence::kNone) return fail_with(EAFNOSUPPORT);
    if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) != SOCK_RAW) return fail_with(ESOCKTNOSUPPORT);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) return -1;
    if (ends[0] >= kMaxFd || ends[1] >= kMaxFd) {
        REAL(close)(ends[0]);
        REAL(close)(ends[1]);
        return fail_with(EMFILE);
    }
    if (!(type & SOCK_CLOEXEC)) fcntl(ends[0], F_SETFD, 0);
    if (type & SOCK_NONBLOCK) fcntl(ends[0], F_SETFL, O_NONBLOCK);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);

    auto* sock = new SimSocket;
    sock->peer = ends[1];
    sock->config = std::move(config);
    sock->write_failures_left = sock->config.write_failures;
    sock->record_fd = open_record(sock->config.record_path);
    sock->filter_record_fd = open_record(sock->config.filter_record_path);
    trace(*sock, "socket " + std::to_string(ends[0]) + " opened");
    TableLock lock;
    sockets[ends[0]].store(sock, std::memory_order_release);
    return ends[0];
}

int bind_socket(SimSocket& sock, const sockaddr* address, socklen_t length) {
    if (!address) return fail_with(EINVAL);
    struct {
        sa_family_t family;
        uint16_t dev;
        uint16_t channel;
    } hci{};
    std::memcpy(&hci, address, length < sizeof(hci) ? length : sizeof(hci));
    if (hci.family != kAfBluetooth) return fail_with(EINVAL);
    if (sock.bound) return fail_with(EALREADY);
    if (hci.channel != kChannelRaw) return fail_with(EINVAL);  // only the raw channel is modelled
    if (hci.dev != kDevNone) {
        if (hci.dev != 0 || sock.config.presence != ControllerConfig::Presence::kPresent) {
            trace(sock, "bind to hci" + std::to_string(hci.dev) + " fails: no such controller");
            return fail_with(ENODEV);
        }
        sock.has_device = true;
    }
    sock.bound = true;
    trace(sock, sock.has_device ? "bound to hci0" : "bound to no controller");
    return 0;
}

// A firmware path redirected into HCI_SIM_FIRMWARE_DIR, or the path itself.
const char* redirect(const char* path, char (&buffer)[PATH_MAX]) {
    // sizeof counts the terminating zero, hence the minus one. With the directory set to /tmp/fw,
    // /system/etc/firmware/a.bts becomes /tmp/fw/a.bts.
    constexpr size_t prefix = sizeof(kFirmwareDirectory) - 1;
    if (!path || std::strncmp(path, kFirmwareDirectory, prefix) != 0) return path;
    // Read on every call, so setting or clearing the variable takes effect at the next open.
    const char* directory = std::getenv("HCI_SIM_FIRMWARE_DIR");
    if (!directory || !*directory) return path;
    const int n = std::snprintf(buffer, sizeof(buffer), "%s/%s", directory, path + prefix);
    // A result too long for the buffer falls back to the original path, because a cut-off one
    // would name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) return path;
    return buffer;
}

// O_TMPFILE shares bits with O_DIRECTORY on Linux, so the whole value must match. A plain bit test
// would also hold for directory opens, and the wrappers would then fetch a mode argument nobody
// passed.
bool needs_mode(int flags) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace
}  // namespace hci_sim

using namespace hci_sim;

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Lets a program find out whether the stand-in is loaded.
SIM_EXPORT const char* hci_sim_version() {
    return "hci-sim 1";
}

SIM_EXPORT int socket(int domain, int type, int protocol) noexcept {
    if (domain != kAfBluetooth || protocol != kBtprotoHci)
        return REAL(socket)(domain, type, protocol);
    StandInWork work;
    return open_socket(type);
}

SIM_EXPORT int bind(int fd, const sockaddr* address, socklen_t length) noexcept {
    if (!lookup(fd)) return REAL(bind)(fd, address, length);
    StandInWork work;
    TableLock lock;
    SimSocket* sock = lookup(fd);
    if (!sock) return fail_with(EBADF);
    return bind_socket(*sock, address, length);
}

SIM_EXPORT int getsockopt(int fd, int level, int name, void* value, socklen_t* length) noexcept {
    if (!lookup(fd) || level == SOL_SOCKET) return REAL(getsockopt)(fd, level, name, value, length);
    StandInWork work;
    TableLock lock;
    SimSocket* sock = lookup(fd);
    if (!sock) return fail_with(EBADF);
    if (level != kSolHci) return fail_with(ENOPROTOOPT);
    if (!value || !length) return fail_with(EFAULT);
    if (name == kHciFilterOption) {
        uint8_t record[kFilterRecordSize];
        sock->filter.to_record(record);
        // The kernel copies at most the record and leaves *length as it was.
        std::memcpy(value, record, *length < sizeof(record) ? *length : sizeof(record));
        record_filter(*sock, "get");
        return 0;
    }
    if (name == kHciDataDir || name == kHciTimeStamp) {
        int flag = name == kHciDataDir ? sock->data_dir : sock->time_stamp;
        std::memcpy(value, &flag, *length < sizeof(flag) ? *length : sizeof(flag));
        return 0;
    }
    return fail_with(ENOPROTOOPT);
}

SIM_EXPORT int setsockopt(int fd, int level, int name, const void* value,
                          socklen_t length) noexcept {
    if (!lookup(fd) || level == SOL_SOCKET) return REAL(setsockopt)(fd, level, name, value, length);
    StandInWork work;
    TableLock lock;
    SimSocket* sock = lookup(fd);
    if (!sock) return fail_with(EBADF);
    if (level != kSolHci) return fail_with(ENOPROTOOPT);
    if (!value) return fail_with(EFAULT);
    if (name == kHciFilterOption) {
        sock->filter.update_from_record(static_cast<const uint8_t*>(value), length);
        record_filter(*sock, "set");
        return 0;
    }
    if (name == kHciDataDir || name == kHciTimeStamp) {
        if (length < sizeof(int)) return fail_with(EINVAL);
        int flag;
        std::memcpy(&flag, value, sizeof(flag));
        (name == kHciDataDir ? sock->data_dir : sock->time_stamp) = flag;
        return 0;
    }
    return fail_with(ENOPROTOOPT);
}

SIM_EXPORT ssize_t write(int fd, const void* buffer, size_t length) {
    if (!lookup(fd)) return REAL(write)(fd, buffer, length);
    // iovec has no const form, so the cast is needed; the bytes are only read.
    iovec piece{const_cast<void*>(buffer), length};
    return receive_gathered(fd, &piece, 1);
}

SIM_EXPORT ssize_t writev(int fd, const iovec* pieces, int count) {
    if (!lookup(fd)) return REAL(writev)(fd, pieces, count);
    return receive_gathered(fd, pieces, count);
}

SIM_EXPORT ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    if (!lookup(fd)) return REAL(send)(fd, buffer, length, flags);
    iovec piece{const_cast<void*>(buffer), length};
    return receive_gathered(fd, &piece, 1);
}

SIM_EXPORT ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    if (!lookup(fd)) return REAL(sendmsg)(fd, message, flags);
    if (!message) return fail_with(EFAULT);
    return receive_gathered(fd, message->msg_iov, static_cast<int>(message->msg_iovlen));
}

SIM_EXPORT int close(int fd) {
    if (!lookup(fd)) return REAL(close)(fd);
    StandInWork work;
    SimSocket* sock;
    {
        TableLock lock;
        sock = sockets[fd].exchange(nullptr, std::memory_order_acq_rel);
    }
    if (sock) {
        trace(*sock, "socket " + std::to_string(fd) + " closed");
        REAL(close)(sock->peer);
        if (sock->record_fd >= 0) REAL(close)(sock->record_fd);
        if (sock->filter_record_fd >= 0) REAL(close)(sock->filter_record_fd);
        delete sock;
    }
    return REAL(close)(fd);
}

SIM_EXPORT FILE* fopen(const char* path, const char* mode) {
    // redirect() may return a pointer into this buffer, so it must live until the real call has
    // returned.
    char buffer[PATH_MAX];
    return REAL(fopen)(redirect(path, buffer), mode);
}

SIM_EXPORT FILE* fopen64(const char* path, const char* mode) {
    char buffer[PATH_MAX];
    return REAL(fopen64)(redirect(path, buffer), mode);
}

SIM_EXPORT int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // The mode may be fetched only if the flags say the caller passed one. Otherwise 0 is handed
    // on, and the real call does not use it.
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    char buffer[PATH_MAX];
    return REAL(open)(redirect(path, buffer), flags, mode);
}

SIM_EXPORT int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    char buffer[PATH_MAX];
    return REAL(open64)(redirect(path, buffer), flags, mode);
}

SIM_EXPORT int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    char buffer[PATH_MAX];
    // Relative paths cannot match the firmware prefix, so they are still resolved against `dir`.
    return REAL(openat)(dir, redirect(path, buffer), flags, mode);
}

// What open() becomes in programs built with _FORTIFY_SOURCE.
SIM_EXPORT int __open_2(const char* path, int flags) {
    char buffer[PATH_MAX];
    return REAL(__open_2)(redirect(path, buffer), flags);
}

SIM_EXPORT int __open64_2(const char* path, int flags) {
    char buffer[PATH_MAX];
    return REAL(__open64_2)(redirect(path, buffer), flags);
}
