// cortex_command NUMBER: calls set_cortex_command of libkelvar once with NUMBER and reports the
// result (and errno on failure) after the library's own lines. Exit status 0 when the result is 0,
// 1 when it is not (with one line on standard error), 2 for a usage error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvar.h"
#include "parse_number.h"
#include "standard_options.h"

namespace {

constexpr const char kUsage[] =
    "usage: cortex_command NUMBER\n"
    "       cortex_command --help | --version\n"
    "Calls set_cortex_command(NUMBER) of libkelvar once (NUMBER decimal or 0x hexadecimal, up\n"
    "to 0xFFFFFFFF): 1 BLE, 2 ANT, 3 WBS firmware script; 11 CVSD, 12 mSBC codec.\n"
    "Exit status: 0 when the result is 0, 1 when it is not, 2 a usage error.\n";

int usage_error(const char* reason, const char* word) {
    std::fprintf(stderr, "cortex_command: %s%s\n%s", reason, word, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = addons::cli::answer_help_or_version(argc, argv, "cortex_command", kUsage)) {
        return *status;
    }
    if (argc < 2) return usage_error("no NUMBER given", "");
    if (argc > 2) return usage_error("one NUMBER only, not also ", argv[2]);
    // Into 32 bits whatever the width of long: strtoul would wrap "-1" and, where long is 32
    // bits, clamp a number beyond them to 0xFFFFFFFF.
    const auto command = addons::cli::parse_number<uint32_t>(argv[1], 0, UINT32_MAX, 0);
    if (!command) return usage_error("not a NUMBER up to 0xFFFFFFFF: ", argv[1]);

    errno = 0;
    const int result = set_cortex_command(*command);
    const int error = errno;
    std::fflush(stdout);
    const unsigned long shown = *command;
    if (result == 0) {
        std::printf("set_cortex_command(%lu) = 0\n", shown);
    } else {
        std::printf("set_cortex_command(%lu) = %d, errno %d (%s)\n", shown, result, error,
                    std::strerror(error));
    }
    std::printf("bt_cortex_info: sock %d, lmp_subver 0x%04x, chip %u, maj_ver %u, min_ver %u\n",
                bt_cortex_info.sock, bt_cortex_info.lmp_subver, bt_cortex_info.chip,
                bt_cortex_info.maj_ver, bt_cortex_info.min_ver);
    std::fflush(stdout);
    if (result == 0) return 0;
    std::fprintf(stderr, "cortex_command: set_cortex_command(%lu) failed: %d, errno %d (%s)\n",
                 shown, result, error, std::strerror(error));
    return 1;
}
