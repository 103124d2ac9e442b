// The child-process waits must report what a program did, within their limits.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "wait_limit.h"

namespace addons::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
    auto child = ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(child);
    // wait_exit drains the pipes after the exit, so both texts can be compared whole.
    EXPECT_EQ(child->wait_exit(5s), 3);
    EXPECT_EQ(child->out(), "out\n");
    EXPECT_EQ(child->err(), "err\n");
}

TEST(ChildProcess, ReportsASignalAsOneHundredTwentyEightPlusItsNumber) {
    auto child = ChildProcess::start({"/bin/sleep", "10"});
    ASSERT_TRUE(child);
    // A wait that runs out leaves the child alive and the object usable, so the same child can be
    // signalled and waited for again.
    EXPECT_FALSE(child->wait_exit(50ms));
    child->send_signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(5s), 128 + SIGTERM);
}

TEST(ChildProcess, WaitsForTextOnlyUntilItsLimit) {
    auto child = ChildProcess::start({"/bin/sh", "-c", "echo early; sleep 5; echo late"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->wait_for_out("early", 5s));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->wait_for_out("late", 100ms));
    // "late" comes only after 5 s, so returning within 3 s shows that the limit ended the wait;
    // the gap above 100 ms allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ChildProcess, SetsAndRemovesEnvironmentVariables) {
    setenv("SIM_BUS_TEST_GONE", "1", 1);
    setenv("SIM_BUS_TEST_SET", "inherited", 1);  // a set value replaces the inherited one
    ChildProcess::Options options;
    // ${NAME-unset} falls back only when the variable is absent, not when it is empty, so this
    // tells removal from clearing.
    options.argv = {"/bin/sh", "-c", "echo \"$SIM_BUS_TEST_SET:${SIM_BUS_TEST_GONE-unset}\""};
    options.env = {{"SIM_BUS_TEST_SET", "yes"}};
    options.unset_env = {"SIM_BUS_TEST_GONE"};
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(5s), 0);
    EXPECT_EQ(child->out(), "yes:unset\n");
    // These were set in the test process itself, where later children would inherit them.
    unsetenv("SIM_BUS_TEST_SET");
    unsetenv("SIM_BUS_TEST_GONE");
}

// ---- Ending children: SIGTERM first, SIGKILL after a bound, reports counted ----------------

class ChildEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/child_process_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the mark goes first; a test that wrote none is
        // fine.
        std::remove((dir_ + "/mark").c_str());
        rmdir(dir_.c_str());
    }
    std::string mark() {
        // A missing file reads as an empty string, so a trap that never ran fails the comparison.
        std::ifstream in(dir_ + "/mark");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir_;
};

TEST_F(ChildEndTest, EndsARunningChildWithSigtermSoThatItCanExitCleanly) {
    {
        // "up" is printed after the trap is set, so waiting for it keeps SIGTERM from arriving too
        // early. The shell runs a trap only once its current command ends, hence the short sleeps.
        auto child = ChildProcess::start({"/bin/sh", "-c",
                                          "trap 'echo terminated > " + dir_ +
                                              "/mark; exit 0' TERM; echo up; "
                                              "while :; do sleep 0.05; done"});
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->wait_for_out("up", kWaitLimit));
    }
    // The destructor has waited for the shell's exit, so the mark is complete by now.
    EXPECT_EQ(mark(), "terminated\n");
}

TEST_F(ChildEndTest, KillsAChildThatIgnoresSigtermAfterTheBound) {
    ChildProcess::Options options;
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too, under the pid the
    // test knows.
    options.argv = {"/bin/sh", "-c", "trap '' TERM; echo up; exec sleep 1000"};
    options.term_limit = std::chrono::milliseconds(200);
    pid_t pid;
    auto start = std::chrono::steady_clock::now();
    {
        auto child = ChildProcess::start(options);
        ASSERT_TRUE(child);
        pid = child->pid();
        ASSERT_TRUE(child->wait_for_out("up", kWaitLimit));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitLimit);
    // Signal 0 only probes the pid and succeeds even for a zombie, so a failure shows that the
    // child was reaped as well as killed.
    EXPECT_NE(kill(pid, 0), 0) << "the child was not reaped";
}

// The handler is a plain function pointer and cannot capture, so it records into a global.
std::vector<std::string> g_reported;

void record_report(const std::string& program, pid_t, const std::string& err) {
    g_reported.push_back(program + ": " + err);
}

TEST(ChildReports, CountsASanitizerReportOfAChildThatWasEnded) {
    auto previous = ChildProcess::set_report_handler(record_report);
    g_reported.clear();
    // The counter covers the whole process, so the test compares against its value at the start.
    int before = ChildProcess::sanitizer_reports();
    {
        // A clean child and one whose exit (on SIGTERM) reports a leak.
        auto clean = ChildProcess::start({"/bin/sh", "-c", "echo fine >&2; exit 0"});
        auto leaky = ChildProcess::start(
            {"/bin/sh", "-c",
             "trap 'echo \"==1==ERROR: LeakSanitizer: detected memory leaks\" >&2; exit 23' TERM;"
             " echo up; while :; do sleep 0.05; done"});
        ASSERT_TRUE(clean && leaky);
        // This child is already reaped when its destructor runs; its error text is still searched
        // and must not count.
        EXPECT_EQ(clean->wait_exit(kWaitLimit), 0);
        ASSERT_TRUE(leaky->wait_for_out("up", kWaitLimit));
    }
    // Restored only after the block, because the reports are handed over by the destructors at its
    // end.
    ChildProcess::set_report_handler(previous);
    EXPECT_EQ(ChildProcess::sanitizer_reports(), before + 1);
    ASSERT_EQ(g_reported.size(), 1u);
    // "up" went to standard output, so the error text holds the report alone.
    EXPECT_EQ(g_reported[0], "/bin/sh: ==1==ERROR: LeakSanitizer: detected memory leaks\n");
}

TEST(ChildReports, KnowsTheReportsOfEverySanitizer) {
    for (const char* err : {"==7==ERROR: AddressSanitizer: heap-use-after-free on address",
                            "==7==ERROR: LeakSanitizer: detected memory leaks",
                            "WARNING: ThreadSanitizer: data race (pid=7)",
                            "x.cpp:3:5: runtime error: signed integer overflow"}) {
        // The leading line shows that a report is found anywhere in the text, not only at its
        // start.
        EXPECT_TRUE(ChildProcess::has_sanitizer_report(std::string("before\n") + err)) << err;
    }
    EXPECT_FALSE(ChildProcess::has_sanitizer_report("bluetoothd-sim: gone\n"));
}

// ---- Reading continuously, dying with the parent --------------------------------------------

bool ends_within(ChildProcess& child, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // running() leaves the pipes unread, which the chatty test relies on; wait_exit would drain
    // them and free a blocked child.
    while (child.running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ChildProcess, KeepsReadingSoThatAChattyChildNeverBlocks) {
    // 262144 bytes are four times the usual 64 KiB pipe buffer on Linux, so the writer cannot
    // finish unless somebody reads.
    const std::string chatty = "head -c 262144 /dev/zero | tr '\\0' x >&2; echo done";
    // Unread, the pipe fills and the child blocks on it.
    auto blocked = ChildProcess::start({"/bin/sh", "-c", chatty});
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(ends_within(*blocked, std::chrono::milliseconds(300)));

    auto child = ChildProcess::start({"/bin/sh", "-c", chatty});
    ASSERT_TRUE(child);
    child->keep_reading();
    EXPECT_TRUE(ends_within(*child, kWaitLimit));
    // Besides giving the status, this joins the reader thread, which must happen before err() and
    // out() are used.
    EXPECT_EQ(child->wait_exit(kWaitLimit), 0);
    EXPECT_EQ(child->err(), std::string(262144, 'x'));
    EXPECT_EQ(child->out(), "done\n");
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    // The fork plays the test program that crashes; the child under test is its child, so the pid
    // has to come back through a pipe.
    pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        close(pids[0]);
        auto child = ChildProcess::start({"/bin/sleep", "1000"});
        pid_t pid = child ? child->pid() : -1;
        if (write(pids[1], &pid, sizeof pid) != sizeof pid) _exit(1);
        // Staying here keeps the ChildProcess destructor from running, so only the parent-death
        // signal can end the sleeper.
        pause();  // until killed, as a crashed test program would end
        _exit(0);
    }
    // With this write end closed, the read below returns 0 instead of hanging if the starter dies
    // before it writes.
    close(pids[1]);
    pid_t pid = -1;
    ASSERT_EQ(read(pids[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    close(pids[0]);
    ASSERT_GT(pid, 0);
    // Shows that the sleeper was alive before the kill, or the final check could pass for a child
    // that had ended by itself.
    EXPECT_EQ(kill(pid, 0), 0);
    kill(starter, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    // The orphan is killed, then reaped by whoever adopts it.
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The state letter follows the command name in parentheses, which may itself contain ") ",
        // so the last one is sought. In "123 (sleep) S 1" it is at index 10 and the letter at 12.
        auto state = text.rfind(") ");
        // No stat file means already reaped; Z means dead but not yet reaped by its adopter, which
        // counts too.
        gone = !stat || (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the child of a killed process still runs";
    // On failure the sleeper would otherwise stay for up to 1000 s.
    if (!gone) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace addons::testing
