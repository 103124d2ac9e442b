#include "bus_and_daemon_test_fixture.h"

#include <signal.h>

#include "wait_limit.h"

namespace addons::sim {

void BusAndDaemonTest::SetUp() {
    bus_ = PrivateBus::start();
    ASSERT_TRUE(bus_);
}

void BusAndDaemonTest::TearDown() {
    if (daemon_ && !bus_stopped_ && daemon_->process().running()) ExpectCleanExit();
}

void BusAndDaemonTest::StartDaemon(std::vector<std::string> args) {
    // A derived fixture's SetUp that does not call this one's leaves no bus.
    ASSERT_TRUE(bus_) << "no bus: BusAndDaemonTest::SetUp did not run";
    daemon_ = SimDaemon::start(*bus_, std::move(args));
    ASSERT_TRUE(daemon_);
}

std::optional<int> BusAndDaemonTest::StopDaemon() {
    daemon_->process().send_signal(SIGTERM);
    return daemon_->process().wait_exit(addons::testing::kWaitLimit);
}

void BusAndDaemonTest::ExpectCleanExit() {
    std::optional<int> status = StopDaemon();
    ASSERT_TRUE(status.has_value()) << "the stand-in did not end:\n" << daemon_->log();
    EXPECT_EQ(*status, 0) << daemon_->log() << daemon_->process().err();
    EXPECT_FALSE(ChildProcess::has_sanitizer_report(daemon_->process().err()))
        << daemon_->process().err();
}

void BusAndDaemonTest::StopBus(int signal) {
    bus_->stop(signal);
    bus_stopped_ = true;
}

}  // namespace addons::sim
