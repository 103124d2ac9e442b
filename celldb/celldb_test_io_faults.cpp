#include "celldb_test_io_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace ravelin::testing {
namespace {

// The state of the faults: one set for the process, as the hooks are process-wide. The tests
// run the library on one thread, so plain variables do.
struct Faults {
    std::string directory;
    int write_countdown = 0;  // 0: no write fault armed
    int write_error = 0;
    bool write_persistent = false;
    bool write_failing = false;
    int sync_countdown = 0;
    int sync_error = 0;
    bool refuse_writable = false;
    bool hit = false;
};
Faults g_faults;

sqlite3_syscall_ptr g_real_write = nullptr;
sqlite3_syscall_ptr g_real_pwrite64 = nullptr;
sqlite3_syscall_ptr g_real_open = nullptr;

bool under_directory(const std::string& path) {
    const std::string& dir = g_faults.directory;
    return !dir.empty() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

bool fd_under_directory(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    return under_directory(std::string(target, static_cast<size_t>(n)));
}

// True when this write is to fail (errno is then set).
bool write_fails(int fd) {
    if (g_faults.write_countdown == 0 && !g_faults.write_failing) return false;
    if (!fd_under_directory(fd)) return false;
    if (!g_faults.write_failing && --g_faults.write_countdown > 0) return false;
    g_faults.write_countdown = 0;
    g_faults.write_failing = g_faults.write_persistent;
    g_faults.hit = true;
    errno = g_faults.write_error;
    return true;
}

ssize_t faulty_write(int fd, const void* data, size_t size) {
    if (write_fails(fd)) return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(g_real_write)(fd, data, size);
}

ssize_t faulty_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    if (write_fails(fd)) return -1;
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(g_real_pwrite64)(
        fd, data, size, offset);
}

int faulty_open(const char* path, int flags, int mode) {
    if (g_faults.refuse_writable && (flags & O_ACCMODE) != O_RDONLY && under_directory(path)) {
        errno = EACCES;
        return -1;
    }
    return reinterpret_cast<int (*)(const char*, int, int)>(g_real_open)(path, flags, mode);
}

bool regular_file(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// Syncs of files only: SQLite also syncs the directory after creating a journal, and ignores a
// failure of that on purpose (the data is in the files).
bool sync_fails(int fd) {
    if (g_faults.sync_countdown == 0 || !regular_file(fd) || !fd_under_directory(fd)) {
        return false;
    }
    if (--g_faults.sync_countdown > 0) return false;
    g_faults.hit = true;
    errno = g_faults.sync_error;
    return true;
}

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

SqliteIoFaults::SqliteIoFaults(std::filesystem::path directory) {
    g_faults = Faults{};
    g_faults.directory = std::filesystem::weakly_canonical(directory).string();
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    g_real_write = unix_vfs->xGetSystemCall(unix_vfs, "write");
    g_real_pwrite64 = unix_vfs->xGetSystemCall(unix_vfs, "pwrite64");
    g_real_open = unix_vfs->xGetSystemCall(unix_vfs, "open");
    unix_vfs->xSetSystemCall(unix_vfs, "write",
                             reinterpret_cast<sqlite3_syscall_ptr>(faulty_write));
    unix_vfs->xSetSystemCall(unix_vfs, "pwrite64",
                             reinterpret_cast<sqlite3_syscall_ptr>(faulty_pwrite64));
    unix_vfs->xSetSystemCall(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(faulty_open));
}

SqliteIoFaults::~SqliteIoFaults() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    unix_vfs->xSetSystemCall(unix_vfs, nullptr, nullptr);  // every call back to the default
    g_faults = Faults{};
}

void SqliteIoFaults::fail_write(int nth, int error, bool persistent) {
    g_faults.write_countdown = nth;
    g_faults.write_error = error;
    g_faults.write_persistent = persistent;
    g_faults.write_failing = false;
    g_faults.hit = false;
}

void SqliteIoFaults::fail_sync(int nth, int error) {
    g_faults.sync_countdown = nth;
    g_faults.sync_error = error;
    g_faults.hit = false;
}

void SqliteIoFaults::refuse_writable_open() {
    g_faults.refuse_writable = true;
}

bool SqliteIoFaults::clear() {
    bool hit = g_faults.hit;
    std::string directory = g_faults.directory;
    g_faults = Faults{};
    g_faults.directory = directory;
    return hit;
}

}  // namespace ravelin::testing

// SQLite syncs through fdatasync (and fsync where that is missing) directly, not through its
// system-call hooks: the test program's own definitions come first in the symbol search, and pass
// every call they do not fail on to the C library's.
extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    using ravelin::testing::next_definition;
    static auto real = next_definition<int (*)(int)>("fdatasync");
    if (ravelin::testing::sync_fails(fd)) return -1;
    return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    using ravelin::testing::next_definition;
    static auto real = next_definition<int (*)(int)>("fsync");
    if (ravelin::testing::sync_fails(fd)) return -1;
    return real(fd);
}
