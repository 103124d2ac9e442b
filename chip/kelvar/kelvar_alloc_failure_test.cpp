// set_cortex_command with the Nth allocation of the call failing, N = 1, 2, ..., until a call
// completes without a failure: the firmware download (version read, script, its commands and
// delay) and both codec configurations, on the controller stand-in. The stand-in's own
// allocations are not counted (it leaves them out through the injector's hooks), so only the
// library's fail. At every N: no crash, no leak (LeakSanitizer in the ASan build), no descriptor
// left open, and either the result of a call without failure with every packet sent, or -1 with
// errno ENOMEM after the stated messages, the controller having been sent a part of the packets.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "hci_sim_harness.h"
#include "kelvar.h"

namespace {

using addons::testing::alloc_failure_arm;
using addons::testing::alloc_failure_disarm;
using addons::testing::alloc_failure_hit;
using addons::testing::alloc_failure_leaks_found;

constexpr size_t kLimit = 2000;

size_t open_descriptors() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

struct CallRun {
    int result = 0;
    int error = 0;
    bool hit = false;
    std::string out;
    std::vector<std::string> received;
};

class KelvarAllocFailure : public hci_sim::testing::HciSimTest {
protected:
    void SetUp() override {
        HciSimTest::SetUp();
        write_script("BLE_10.6.bts",
                     "command 0xfc01 01 02 03\n"
                     "delay 1\n"
                     "command 0xfc02\n");
    }

    // One call with the nth allocation failing (0: none); what the controller received since
    // the last run is kept with it.
    CallRun Call(unsigned command, size_t nth) {
        CallRun run;
        const size_t before = received().size();
        const size_t descriptors = open_descriptors();
        run.out = capture([&] {
                      if (nth != 0) alloc_failure_arm(nth);
                      run.result = set_cortex_command(command);
                      run.error = errno;
                      run.hit = nth != 0 && alloc_failure_hit();
                      alloc_failure_disarm();
                  }).out;
        EXPECT_EQ(open_descriptors(), descriptors) << "N = " << nth;
        const std::vector<std::string> all = received();
        run.received.assign(all.begin() + static_cast<long>(before), all.end());
        return run;
    }

    void Sweep(unsigned command) {
        const CallRun clean = Call(command, 0);
        ASSERT_EQ(clean.result, 0) << clean.out;
        size_t n = 1;
        for (; n <= kLimit; ++n) {
            const CallRun run = Call(command, n);
            if (run.result == 0) {
                EXPECT_EQ(run.received, clean.received) << "N = " << n;
            } else {
                EXPECT_TRUE(run.hit) << "N = " << n;
                EXPECT_EQ(run.result, -1) << "N = " << n;
                EXPECT_EQ(run.error, ENOMEM) << "N = " << n;
                EXPECT_LE(run.received.size(), clean.received.size()) << "N = " << n;
                EXPECT_TRUE(
                    std::equal(run.received.begin(), run.received.end(), clean.received.begin()))
                    << "N = " << n;
            }
            EXPECT_FALSE(alloc_failure_leaks_found()) << "N = " << n;
            if (!run.hit) break;
        }
        EXPECT_LE(n, kLimit);
        std::printf("highest N: %zu\n", n);
    }
};

// The script's file cannot be opened without memory: the stated header and download messages.
TEST_F(KelvarAllocFailure, FirmwareDownload) {
    Sweep(1);
    const CallRun clean = Call(1, 0);
    CallRun failed;
    for (size_t n = 1; n <= kLimit && failed.result == 0; ++n) {
        failed = Call(1, n);
        if (!failed.hit) break;
    }
    if (failed.result != 0) {
        EXPECT_NE(failed.out.find("bt_cortex_check_script_hdr: can't open firmware file"),
                  std::string::npos)
            << failed.out;
        EXPECT_NE(failed.out.find("script_download_init: Downloaded BLE: -1"), std::string::npos)
            << failed.out;
    }
}

TEST_F(KelvarAllocFailure, CodecConfiguration) {
    Sweep(11);
    Sweep(12);
}

}  // namespace
