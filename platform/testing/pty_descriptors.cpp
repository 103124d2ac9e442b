/*
 * Counts pty descriptors by reading where each link in /proc/self/fd points and testing the
 * target's path.
 */
#include "pty_descriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace addons::testing {
namespace {

bool is_pty(const std::string& target) {
    if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") return true;
    const std::string slaves = "/dev/pts/";
    if (target.compare(0, slaves.size(), slaves) != 0) return false;
    // "/dev/pts/N", or "/dev/pts/N (deleted)" once the master has gone.
    char* end = nullptr;
    // The end pointer shows what followed the number: nothing for "/dev/pts/7", a space for
    // "/dev/pts/7 (deleted)". If it has not moved, there were no digits.
    std::strtoul(target.c_str() + slaves.size(), &end, 10);
    return end != target.c_str() + slaves.size() && (*end == '\0' || *end == ' ');
}

}  // namespace

int pty_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    // -1 tells a failed listing from a count of zero.
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, so the string is built from the returned length.
        ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && is_pty(std::string(target, static_cast<std::size_t>(length)))) ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace addons::testing
