#pragma once
// Every message of the library goes to standard output, prefixed with the reporting routine and
// the source line of the report. errno survives the print, so that a caller who reads errno after
// a failed call sees the error of the failure, not of the printing.
#include <cerrno>
#include <cstdio>

#define KELVAR_PRINT(routine, format, ...)                              \
    do {                                                                \
        int kelvar_saved_errno_ = errno;                                \
        std::printf("%s:%d " format, routine, __LINE__, ##__VA_ARGS__); \
        errno = kelvar_saved_errno_;                                    \
    } while (0)
