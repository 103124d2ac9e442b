#pragma once
// A program run to its end by a test, for tables of command lines: its exit status and what it
// wrote on standard output and standard error. Standard input is empty, or the given text.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace addons::testing {

struct ProgramRun {
    // The exit status (128 + the signal number when a signal ended it); nullopt when the program
    // could not be started or was still running at the limit (it is then killed).
    std::optional<int> status;
    std::string out;
    std::string err;
};

// `input`, when given, is the program's standard input (through a temporary file).
ProgramRun run_program(ChildProcess::Options options, const std::optional<std::string>& input = {});
inline ProgramRun run_program(std::vector<std::string> argv,
                              const std::optional<std::string>& input = {}) {
    ChildProcess::Options options;
    options.argv = std::move(argv);
    return run_program(std::move(options), input);
}

// The text as a test failure message shows it: status and both streams.
std::string describe_run(const ProgramRun& run);

// What a table of command lines expects of one run, besides the status itself: the texts each
// stream must contain ("" for anything). The habits of every program are checked too: a usage
// error (2) writes nothing on standard output, and any other failure says something on standard
// error.
struct ExpectedRun {
    int status;
    std::string out;
    std::string err;
};

// Empty when the run is as expected, else what differs followed by describe_run(run).
std::string run_mismatch(const ProgramRun& run, const ExpectedRun& expected);

// One row of a table of command lines: the words after the program's name, and what the run
// gives.
struct CommandLineCase {
    std::vector<std::string> args;
    ExpectedRun expected;
};

// Runs the program of `options` (its argv the program alone, the rest as given) with the case's
// words after it: run_mismatch of the run.
inline std::string case_mismatch(ChildProcess::Options options, const CommandLineCase& c) {
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    return run_mismatch(run_program(std::move(options)), c.expected);
}
inline std::string case_mismatch(const std::string& program, const CommandLineCase& c) {
    ChildProcess::Options options;
    options.argv = {program};
    return case_mismatch(std::move(options), c);
}

}  // namespace addons::testing
