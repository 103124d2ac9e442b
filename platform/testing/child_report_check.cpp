// Linked into a test program, this fails the running test when a child process it started ends
// with a sanitizer report on its standard error (see ChildProcess): a leak or a fault in a
// stand-in or a program under test counts against the test that ran it, although the test only
// let the child go.
//
// Registered when the program starts, so that every test in it is covered without code of its
// own.
#include <gtest/gtest.h>

#include "child_process.h"

namespace addons::testing {
namespace {

void fail_the_test(const std::string& program, pid_t pid, const std::string& err) {
    ADD_FAILURE() << program << " (pid " << pid << ") ended with a sanitizer report:\n" << err;
}

const bool registered = [] {
    ChildProcess::set_report_handler(fail_the_test);
    return true;
}();

}  // namespace
}  // namespace addons::testing
