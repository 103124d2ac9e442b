#pragma once
// Runs a program to its end for a test, with a time limit, and keeps what it wrote. The JVM
// checks use it to run the Java check programs while the test process serves the modem.
#include <chrono>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ChildResult {
    bool finished = false;  // false: killed after the time limit
    int exit_status = -1;   // the exit status when it exited, -1 when a signal ended it
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] (searched in PATH) with argv and the current environment plus `extra_env`
// ("NAME=value" entries, which take precedence). Kills it when it outlives `limit`.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env, std::chrono::milliseconds limit);

}  // namespace ostrel::testing
