#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <deque>

namespace addons::plugin_fuzz {

namespace {

constexpr size_t kKept = 12;

struct Steps {
    std::string now;
    std::deque<std::string> last;
};

Steps& the_steps() {
    static Steps steps;
    return steps;
}

bool tracing() {
    static const bool tracing = std::getenv("PLUGIN_FUZZ_TRACE") != nullptr;
    return tracing;
}

}  // namespace

void doing(std::string what) {
    the_steps().now = std::move(what);
}

void doing_more(const std::string& what) {
    the_steps().now += what;
}

void done() {
    Steps& steps = the_steps();
    if (tracing()) std::fprintf(stderr, "%s: %s\n", kFuzzTarget, steps.now.c_str());
    steps.last.push_back(steps.now);
    if (steps.last.size() > kKept) steps.last.pop_front();
}

void failed_check(const char* file, int line, const char* condition) {
    const Steps& steps = the_steps();
    const char* target = kFuzzTarget;
    for (const auto& step : steps.last) {
        std::fprintf(stderr, "%s: after: %s\n", target, step.c_str());
    }
    std::fprintf(stderr, "%s: check failed at %s:%d: %s\n%s: while: %s\n", target, file, line,
                 condition, target, steps.now.c_str());
    __builtin_trap();
}

}  // namespace addons::plugin_fuzz
