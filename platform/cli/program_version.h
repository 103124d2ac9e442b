#pragma once
// --version of every program: "PROGRAM VERSION" on standard output; the caller exits with 0.
#include <cstdio>

#include "addons_version.h"

namespace addons::cli {

inline void print_version(const char* program) {
    std::printf("%s %s\n", program, ADDONS_VERSION);
    std::fflush(stdout);
}

}  // namespace addons::cli
