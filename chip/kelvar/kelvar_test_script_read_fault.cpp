#include "kelvar_test_script_read_fault.h"

#include <dlfcn.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace kelvar_test {
namespace {

struct Fault {
    std::string name;  // empty: no fault armed
    std::size_t good_bytes = 0;
    int error = 0;
};
Fault g_fault;

// The real stream under the failing one.
struct FailingStream {
    FILE* file;
    std::size_t left;  // bytes still read normally
    int error;
};

ssize_t read_failing(void* cookie, char* into, size_t size) {
    auto* stream = static_cast<FailingStream*>(cookie);
    if (stream->left == 0) {
        errno = stream->error;
        return -1;
    }
    size_t count = std::fread(into, 1, size < stream->left ? size : stream->left, stream->file);
    stream->left -= count;
    return static_cast<ssize_t>(count);
}

int close_failing(void* cookie) {
    auto* stream = static_cast<FailingStream*>(cookie);
    int result = std::fclose(stream->file);
    delete stream;
    return result;
}

bool armed_for(const char* path) {
    if (g_fault.name.empty() || path == nullptr) return false;
    std::size_t length = std::strlen(path);
    return length >= g_fault.name.size() &&
           std::strcmp(path + length - g_fault.name.size(), g_fault.name.c_str()) == 0;
}

FILE* open_failing(FILE* real) {
    if (real == nullptr) return nullptr;
    auto* stream = new FailingStream{real, g_fault.good_bytes, g_fault.error};
    cookie_io_functions_t functions{read_failing, nullptr, nullptr, close_failing};
    FILE* file = fopencookie(stream, "rb", functions);
    if (file == nullptr) close_failing(stream);
    return file;
}

using Fopen = FILE* (*)(const char*, const char*);

}  // namespace

void fail_script_reads(const std::string& name, std::size_t good_bytes, int error) {
    g_fault = Fault{name, good_bytes, error};
}

void clear_script_read_fault() {
    g_fault = Fault{};
}

}  // namespace kelvar_test

// The next definition is the controller stand-in's (which leads "/system/etc/firmware/" to the
// test's directory) or the C library's.
extern "C" __attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
    static auto next = reinterpret_cast<kelvar_test::Fopen>(dlsym(RTLD_NEXT, "fopen"));
    FILE* file = next(path, mode);
    return kelvar_test::armed_for(path) ? kelvar_test::open_failing(file) : file;
}

#ifndef __USE_FILE_OFFSET64  // else the C library names fopen itself fopen64
extern "C" __attribute__((visibility("default"))) FILE* fopen64(const char* path,
                                                                const char* mode) {
    static auto next = reinterpret_cast<kelvar_test::Fopen>(dlsym(RTLD_NEXT, "fopen64"));
    FILE* file = next(path, mode);
    return kelvar_test::armed_for(path) ? kelvar_test::open_failing(file) : file;
}
#endif
