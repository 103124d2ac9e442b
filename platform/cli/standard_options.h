#pragma once
// The words every program answers the same way: "PROGRAM --help" prints the usage and
// "PROGRAM --version" the version, both on standard output with exit status 0; an argument of a
// program that takes none is a usage error (exit status 2).
#include <cstdio>
#include <cstring>
#include <optional>

#include "program_version.h"

namespace addons::cli {

// The exit status when the command line is exactly --help or --version (answered); nothing
// when it is anything else, for the program to read.
inline std::optional<int> answer_help_or_version(int argc, const char* const* argv,
                                                 const char* program, const char* usage) {
    if (argc != 2) return std::nullopt;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        print_version(program);
        return 0;
    }
    return std::nullopt;
}

// "PROGRAM: unknown option WORD" (or "unexpected argument WORD") and the usage on standard
// error; returns the exit status of a usage error.
inline int refuse_argument(const char* program, const char* word, const char* usage) {
    std::fprintf(stderr, "%s: %s %s\n%s", program,
                 word[0] == '-' ? "unknown option" : "unexpected argument", word, usage);
    return 2;
}

}  // namespace addons::cli
