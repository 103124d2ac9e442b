// The child-process waits must report what a program did, within their limits.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

namespace addons::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
    auto child = ChildProcess::start({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(5s), 3);
    EXPECT_EQ(child->out(), "out\n");
    EXPECT_EQ(child->err(), "err\n");
}

TEST(ChildProcess, ReportsASignalAsOneHundredTwentyEightPlusItsNumber) {
    auto child = ChildProcess::start({"/bin/sleep", "10"});
    ASSERT_TRUE(child);
    // An empty result means the limit passed with the child still running, so the signal below has
    // a live target; SIGTERM is 15, giving 143.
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
    // The bound lies between the 100 ms limit and the 5 s sleep, so a wait that held on for the
    // second echo would fail here. The sleeping shell is killed when the child object goes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ChildProcess, SetsAndRemovesEnvironmentVariables) {
    setenv("SIM_BUS_TEST_GONE", "1", 1);
    setenv("SIM_BUS_TEST_SET", "inherited", 1);  // a set value replaces the inherited one
    ChildProcess::Options options;
    // The form with "-unset" prints that word only when the variable is absent, not when it is
    // empty, so the output proves removal.
    options.argv = {"/bin/sh", "-c", "echo \"$SIM_BUS_TEST_SET:${SIM_BUS_TEST_GONE-unset}\""};
    options.env = {{"SIM_BUS_TEST_SET", "yes"}};
    options.unset_env = {"SIM_BUS_TEST_GONE"};
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_exit(5s), 0);
    EXPECT_EQ(child->out(), "yes:unset\n");
    // setenv changed this process's own environment, which later tests would inherit.
    unsetenv("SIM_BUS_TEST_SET");
    unsetenv("SIM_BUS_TEST_GONE");
}

}  // namespace
}  // namespace addons::testing
