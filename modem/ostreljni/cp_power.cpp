/*
 * Opens the state file anew on each call and looks for "ON" in its first 32 bytes. A failed open
 * or read counts as not powered, so it logs its own line and then the general one.
 */
#include "cp_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cp_log.h"
#include "unique_fd.h"

namespace ostrel {
namespace {

// The driver writes a short word ("ON", "OFF", ...); more than this is not looked at.
constexpr std::size_t kStateTextLimit = 32;

bool read_says_on() {
    addons::unique_fd file(::open(kCpPowerStatePath, O_RDONLY));
    if (!file) {
        cp_log("atIsCpPowerOn: Unable to open %s: %s\n", kCpPowerStatePath, std::strerror(errno));
        return false;
    }
    ::lseek(file.get(), 0, SEEK_SET);
    char text[kStateTextLimit + 1] = {};
    ssize_t length = ::read(file.get(), text, kStateTextLimit);
    if (length < 0) {
        cp_log("atIsCpPowerOn: Error reading modem state\n");
        return false;
    }
    // Case matters: "ON\n" matches, "OFF" does not, and an empty file gives false.
    return std::string_view(text, static_cast<std::size_t>(length)).find("ON") !=
           std::string_view::npos;
}

}  // namespace

bool check_cp_power() {
    bool powered = read_says_on();
    if (!powered) cp_log("cp is not power on.\n");
    return powered;
}

}  // namespace ostrel
