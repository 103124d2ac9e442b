// The test bed seen from inside, as the libraries see it: this process runs under
// umockdev-wrapper and opens the real fixed paths.
#include "modem_testbed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pty_descriptors.h"
#include "test_reading.h"
#include "wait_limit.h"

namespace addons::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = addons::testing::kWaitLimit;  // for anything that should happen at once

std::string read_until(int fd, const std::string& want, std::chrono::milliseconds limit = kLimit) {
    return addons::sim::testing::read_until(fd, want, limit);
}

// The power file as the library reads it: nullopt when it cannot be opened (errno kept).
std::optional<std::string> read_power() {
    std::ifstream in(ModemTestbed::kPowerStatePath, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ModemTestbedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ModemTestbed::wrapper_active())
            << "this test must run under umockdev-wrapper (see addons_add_umockdev_test)";
    }
};

TEST_F(ModemTestbedTest, ReachesEachDevicesOwnModemThroughItsRealPath) {
    ModemTestbed bed;
    for (const auto& path : ModemTestbed::all_devices())
        bed.modem(path).on("AT+WHO", Answer::Ok({path}));
    for (const auto& path : ModemTestbed::all_devices()) {
        SCOPED_TRACE(path);
        unique_fd dev(::open(path.c_str(), O_RDWR | O_NOCTTY));
        ASSERT_TRUE(dev) << std::strerror(errno);
        ASSERT_EQ(::write(dev.get(), "AT+WHO\r", 7), 7);
        // Raw mode: the answer arrives byte for byte, and nothing is echoed back to the modem.
        EXPECT_EQ(read_until(dev.get(), "OK\r\n"), "\r\n" + path + "\r\n\r\nOK\r\n");
        dev.reset();
        ScriptedModem& modem = bed.modem(path);
        EXPECT_TRUE(modem.wait_for_closes(1, kLimit));
        EXPECT_EQ(modem.opens(), 1);
        EXPECT_EQ(modem.closes(), 1);
        EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+WHO"}));
    }
}

TEST_F(ModemTestbedTest, MakesTheNodesLookLikeCharacterDevices) {
    ModemTestbed bed({"/dev/mux_qsc3", "/dev/ttyUSB2"});
    for (const char* path : {"/dev/mux_qsc3", "/dev/ttyUSB2"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path, &st), 0) << path << ": " << std::strerror(errno);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
    }
}

TEST_F(ModemTestbedTest, FailsToOpenADeviceItDidNotCreate) {
    ModemTestbed bed({"/dev/mux_qsc3"});
    EXPECT_FALSE(bed.has_device("/dev/mux_qsc6"));
    EXPECT_THROW(bed.modem("/dev/mux_qsc6"), std::out_of_range);
    for (const char* path : {"/dev/mux_qsc6", "/dev/mux_mtk7"}) {
        unique_fd dev(::open(path, O_RDWR | O_NOCTTY));
        EXPECT_FALSE(dev) << path;
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

TEST_F(ModemTestbedTest, OffersThePowerFileWithItsTextChangedOrAbsent) {
    ModemTestbed bed({"/dev/ttyUSB2"}, std::string("ON\n"));
    EXPECT_EQ(read_power(), std::optional<std::string>("ON\n"));
    bed.set_power("OFF");
    EXPECT_EQ(read_power(), std::optional<std::string>("OFF"));
    bed.remove_power();
    errno = 0;
    EXPECT_EQ(read_power(), std::nullopt);
    unique_fd f(::open(ModemTestbed::kPowerStatePath, O_RDONLY));
    EXPECT_FALSE(f);
    EXPECT_EQ(errno, ENOENT);
    bed.set_power("state: ON\n");
    EXPECT_EQ(read_power(), std::optional<std::string>("state: ON\n"));
}

TEST_F(ModemTestbedTest, CanStartWithoutThePowerFile) {
    ModemTestbed bed({"/dev/mux_qsc3"}, std::nullopt);
    EXPECT_FALSE(bed.power_present());
    EXPECT_EQ(read_power(), std::nullopt);
}

TEST_F(ModemTestbedTest, HangingUpEndsTheDevicesReadsAndTheDevice) {
    ModemTestbed bed({"/dev/mux_qsc3"});
    unique_fd dev(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
    ASSERT_TRUE(dev);
    ASSERT_TRUE(bed.modem("/dev/mux_qsc3").wait_for_opens(1, kLimit));
    bed.modem("/dev/mux_qsc3").hang_up();
    pollfd p{dev.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kLimit.count())), 1);
    char c;
    ssize_t n = ::read(dev.get(), &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << std::strerror(errno);
    unique_fd again(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
    EXPECT_FALSE(again);
    EXPECT_EQ(errno, ENOENT);
}

// Another test program may get a new pty with the number of one that hung up (the kernel gives
// out the lowest free number): reopening the gone device must not reach that pty's modem.
TEST_F(ModemTestbedTest, AHungUpDeviceStaysGoneWhenANewPtyTakesItsNumber) {
    ModemTestbed bed({"/dev/mux_qsc3"});
    const std::string old_slave = bed.slave_path("/dev/mux_qsc3");
    unique_fd dev(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
    ASSERT_TRUE(dev);
    bed.modem("/dev/mux_qsc3").hang_up();
    dev.reset();  // the last of the old pty: its number is free now

    // New ptys until one gets the old number (usually the first), as another program's would.
    std::vector<PtyPair> others;
    while (others.size() < 16 && (others.empty() || others.back().slave_path != old_slave))
        others.push_back(open_raw_pty());
    if (others.back().slave_path != old_slave)
        std::printf("note: no new pty got %s (taken elsewhere meanwhile)\n", old_slave.c_str());

    unique_fd again(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
    EXPECT_FALSE(again) << "the gone device led to a new pty";
    EXPECT_EQ(errno, ENOENT);
}

// umockdev keeps its masters open for good; the test bed releases them, so that a program
// making test bed after test bed holds the ptys of one only.
TEST_F(ModemTestbedTest, ReleasesItsPtysWhenItEnds) {
    const int before = addons::testing::pty_descriptors();
    {
        ModemTestbed bed;
        unique_fd dev(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
        ASSERT_TRUE(dev);
        bed.modem("/dev/mux_qsc6").hang_up();
        EXPECT_GT(addons::testing::pty_descriptors(), before);
    }
    EXPECT_EQ(addons::testing::pty_descriptors(), before);
}

TEST_F(ModemTestbedTest, SeesEveryOpenAndCloseOfTheCodeUnderTest) {
    ModemTestbed bed({"/dev/mux_qsc3"});
    ScriptedModem& modem = bed.modem("/dev/mux_qsc3");
    EXPECT_FALSE(modem.device_open());  // umockdev holds no slave open itself
    for (int i = 0; i < 3; ++i) {
        unique_fd dev(::open("/dev/mux_qsc3", O_RDWR | O_NOCTTY));
        ASSERT_TRUE(dev);
        ASSERT_EQ(::write(dev.get(), "AT\r", 3), 3);
    }
    EXPECT_TRUE(modem.wait_for_closes(3, kLimit));
    EXPECT_EQ(modem.opens(), 3);
    EXPECT_TRUE(modem.wait_for_commands(3, kLimit));
}

}  // namespace
}  // namespace addons::sim
