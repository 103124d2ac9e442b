// cortex_command NUMBER: calls set_cortex_command of libkelvar once with NUMBER and reports the
// result (and errno on failure) after the library's own lines. Exit status 0 when the result is 0.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvar.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long command = argc == 2 ? std::strtoul(argv[1], &end, 0) : 0;
    if (argc != 2 || *argv[1] == '\0' || *end != '\0' || command > 0xFFFFFFFFul) {
        std::fprintf(stderr,
                     "usage: %s NUMBER\n"
                     "  1 BLE, 2 ANT, 3 WBS firmware script; 11 CVSD, 12 mSBC codec\n",
                     argv[0]);
        return 2;
    }
    errno = 0;
    const int result = set_cortex_command(static_cast<unsigned int>(command));
    const int error = errno;
    std::fflush(stdout);
    if (result == 0) {
        std::printf("set_cortex_command(%lu) = 0\n", command);
    } else {
        std::printf("set_cortex_command(%lu) = %d, errno %d (%s)\n", command, result, error,
                    std::strerror(error));
    }
    std::printf("bt_cortex_info: sock %d, lmp_subver 0x%04x, chip %u, maj_ver %u, min_ver %u\n",
                bt_cortex_info.sock, bt_cortex_info.lmp_subver, bt_cortex_info.chip,
                bt_cortex_info.maj_ver, bt_cortex_info.min_ver);
    return result == 0 ? 0 : 1;
}
