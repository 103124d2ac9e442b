/*
 * Runs a child program to its end and compares the result with what a test expects. run_program
 * starts the child, waits for it within kWaitLimit and copies its two streams; run_mismatch
 * collects the differences and adds the text of describe_run when there are some. A run that could
 * not start keeps an empty status, which equals no expected status and so is reported as a
 * mismatch.
 */
#include "program_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "wait_limit.h"

namespace addons::testing {

namespace {

// A temporary file holding `text`, removed with the object.
class InputFile {
public:
    explicit InputFile(const std::string& text) {
        char name[] = "/tmp/program-input-XXXXXX";
        // mkstemp writes the chosen name over the X's, so name is the real path only after this
        // call. On failure path_ stays empty, which run_program takes as its sign to stop.
        unique_fd fd(mkstemp(name));
        if (!fd) return;
        path_ = name;
        size_t done = 0;
        while (done < text.size()) {
            // write may take only part of the text; the next turn goes on after the bytes already
            // taken.
            ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ~InputFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // A copy would unlink the file while the other object still names it.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

ProgramRun run_program(ChildProcess::Options options, const std::optional<std::string>& input) {
    ProgramRun run;
    // Declared outside the block so that the file still exists when the shell opens it; it is
    // removed when this function returns, after the wait.
    std::optional<InputFile> file;
    if (input) {
        file.emplace(*input);
        if (file->path().empty()) return run;
        // The child's standard input is /dev/null; a shell puts the file there instead.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$PROGRAM_INPUT\""};
        // The shell takes the program as $0 and its words as $@, and exec replaces the shell, so
        // the status that comes back is the program's own.
        argv.insert(argv.end(), options.argv.begin(), options.argv.end());
        options.argv = std::move(argv);
        options.env.emplace_back("PROGRAM_INPUT", file->path());
    }
    std::optional<ChildProcess> child = ChildProcess::start(options);
    if (!child) return run;
    run.status = child->wait_exit(kWaitLimit);
    run.out = child->out();
    run.err = child->err();
    return run;
}

std::string describe_run(const ProgramRun& run) {
    std::string text = "status " + (run.status ? std::to_string(*run.status) : "none");
    text += "\n--- standard output:\n" + run.out + "--- standard error:\n" + run.err;
    return text;
}

std::string run_mismatch(const ProgramRun& run, const ExpectedRun& expected) {
    std::string wrong;
    if (run.status != expected.status) {
        wrong += "expected status " + std::to_string(expected.status) + "\n";
    }
    if (run.out.find(expected.out) == std::string::npos) {
        wrong += "standard output lacks \"" + expected.out + "\"\n";
    }
    if (run.err.find(expected.err) == std::string::npos) {
        wrong += "standard error lacks \"" + expected.err + "\"\n";
    }
    if (expected.status == 2 && !run.out.empty()) {
        wrong += "a usage error wrote on standard output\n";
    }
    if (expected.status != 0 && run.err.empty()) wrong += "a failure said nothing\n";
    if (wrong.empty()) return wrong;
    return wrong + describe_run(run);
}

}  // namespace addons::testing
