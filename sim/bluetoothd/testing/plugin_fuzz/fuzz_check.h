#pragma once
// Checks of the plug-in fuzz targets. A failed FUZZ_CHECK prints the condition, what the target
// was doing and the last few steps before it, then traps, which libFuzzer and the corpus replay
// report as a crash. With PLUGIN_FUZZ_TRACE set in the environment every step is printed on
// standard error as it is done (to follow a seed or a crash by hand).
#include <string>

namespace addons::plugin_fuzz {

// What the target is doing now, for the report.
void doing(std::string what);
// Appends to it (an answer, a result).
void doing_more(const std::string& what);
// Ends a step: traced, and kept among the last few.
void done();

[[noreturn]] void failed_check(const char* file, int line, const char* condition);

// The name the reports start with.
extern const char* const kFuzzTarget;

}  // namespace addons::plugin_fuzz

#define FUZZ_CHECK(condition)                                                    \
    do {                                                                         \
        if (!(condition)) {                                                      \
            ::addons::plugin_fuzz::failed_check(__FILE__, __LINE__, #condition); \
        }                                                                        \
    } while (0)
