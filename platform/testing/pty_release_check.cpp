// Linked into a test program, this fails every test that ends holding more pseudo-terminal
// descriptors than it started with. The kernel has a few thousand ptys for the whole machine, and
// the suite runs several test programs (and builds) side by side: a program that kept the ptys of
// each test (a test bed's, a scripted modem's) would run it out of them, and another program would
// then fail to make its own.
//
// Registered when the program starts, so that every test in it is checked without code of its
// own. Test end events reach the listeners added last first, so the check's failure belongs to
// the test and shows in its result.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pty_descriptors.h"
#include "wait_limit.h"

namespace addons::testing {
namespace {

class PtyReleaseCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { at_start_ = pty_descriptors(); }

    void OnTestEnd(const ::testing::TestInfo&) override {
        // A reader thread of the code under test may let go of its device just after the test
        // returned; that is waited for.
        auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
        int held = pty_descriptors();
        while (held > at_start_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            held = pty_descriptors();
        }
        EXPECT_LE(held, at_start_) << "the test ended holding " << held - at_start_
                                   << " more pseudo-terminal descriptors than it started with";
    }

private:
    int at_start_ = 0;
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PtyReleaseCheck);
    return true;
}();

}  // namespace
}  // namespace addons::testing
