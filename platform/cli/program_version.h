#pragma once
// --version of every program: "PROGRAM VERSION" on standard output; the caller exits with 0.
#include <cstdio>

// ADDONS_VERSION comes from the build: platform::cli in CMake, LOCAL_CFLAGS in Android.mk.
#ifndef ADDONS_VERSION
#error "ADDONS_VERSION is not defined: link platform::cli"
#endif

namespace addons::cli {

inline void print_version(const char* program) {
    std::printf("%s %s\n", program, ADDONS_VERSION);
    std::fflush(stdout);
}

}  // namespace addons::cli
