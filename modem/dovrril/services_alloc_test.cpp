// The four card services with each allocation of a call failing in turn (alloc_failure.h), the
// channel's reader thread included: at every N a service returns its whole value or none (-1),
// never a part of it, after the failure line the service states; it leaves no device open and
// nothing allocated. Runs under umockdev-wrapper, like services_test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "alloc_failure.h"
#include "dovrril.h"
#include "log_capture.h"
#include "modem_testbed.h"
#include "wait_limit.h"

namespace {

using addons::sim::Answer;
using addons::sim::ModemTestbed;
using addons::testing::alloc_failure_leaks_found;
using addons::testing::log_record;
using addons::testing::LogCapture;
using addons::testing::LogRecord;
using addons::testing::Scope;
using addons::testing::sweep_alloc_failures;
using addons::testing::UncountedAllocations;
using namespace std::chrono_literals;

constexpr char kDevice[] = "/dev/mux_qsc3";
constexpr char kTag[] = "velmora-dovr-ril";

// The service's result as text, or none; taking it is the test's own work, never counted.
std::optional<std::string> take(char* result) {
    UncountedAllocations the_tests_own;
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    std::free(result);
    return text;
}

std::optional<std::string> uim_auth() {
    char out[256] = {};
    if (fn_uim_auth(out) != 0) return std::nullopt;
    UncountedAllocations the_tests_own;
    return std::string(out);
}

struct Service {
    const char* name;
    std::function<std::optional<std::string>()> call;
    const char* command;
    const char* answer;    // the modem's answer line
    const char* value;     // what the service returns
    const char* function;  // the name its failure lines begin with
    bool allocates_result;
};

void PrintTo(const Service& service, std::ostream* os) {
    *os << service.name;
}

const Service kServices[] = {
    {"imsi", [] { return take(dsatvend_get_imsi()); }, "AT+CIMI", "001010123456789",
     "001010123456789", "dsatvend_get_imsi", true},
    {"uimauth", uim_auth, "AT^UIMAUTH=?", "^UIMAUTH: CAVE,MD5", " CAVE,MD5", "fn_uim_auth", false},
    {"cave", [] { return take(dsatvend_exec_cave_cmd("8F3C1A52")); }, "AT^CAVE=8F3C1A52",
     "^CAVE: 3A91C4", " 3A91C4", "dsatvend_exec_cave_cmd", true},
    {"md5", [] { return take(dsatvend_exec_md5_authr("01A2B3C4D5E6F708")); },
     "AT^MD5=01A2B3C4D5E6F708", "^MD5: 0F1E2D3C", " 0F1E2D3C", "dsatvend_exec_md5_authr", true},
};

// The modem on "/dev/mux_qsc3" and the log, made before each run: the modem's threads are never
// counted, the reader that the call starts is.
struct Bench {
    explicit Bench(const Service& service, bool modem_refuses = false) {
        testbed.modem(kDevice).on(
            service.command, modem_refuses ? Answer::Final("ERROR") : Answer::Ok({service.answer}));
    }
    // Whether some line of the service's at error priority begins with `text` after its name.
    bool failure_logged(const Service& service, const std::string& text) const {
        const std::string start = std::string(service.function) + ": " + text;
        for (const LogRecord& record : log.records_tagged(kTag)) {
            if (record.priority == ANDROID_LOG_ERROR && record.text.rfind(start, 0) == 0)
                return true;
        }
        return false;
    }
    bool device_closed() {
        for (auto deadline = std::chrono::steady_clock::now() + addons::testing::kWaitLimit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            if (!testbed.modem(kDevice).device_open()) return true;
        }
        return false;
    }

    ModemTestbed testbed{{kDevice}};
    LogCapture log;
};

class CardServicesAllocation : public testing::TestWithParam<Service> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ModemTestbed::wrapper_active()) << "run this test under umockdev-wrapper";
        // umockdev's preload fakes the device and aborts without memory: the rig, not the library.
        addons::testing::alloc_failure_ignore_callers_in("libumockdev-preload");
    }
    void TearDown() override { EXPECT_FALSE(alloc_failure_leaks_found()); }
};

TEST_P(CardServicesAllocation, FailsWholeAndStatesWhy) {
    const Service& service = GetParam();
    auto bench = std::make_unique<Bench>(service);
    std::optional<std::string> result;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) { result = service.call(); },
        [&](std::size_t n, bool hit) {
            SCOPED_TRACE("N = " + std::to_string(n));
            if (!hit) {
                EXPECT_EQ(result, std::string(service.value)) << bench->log.dump();
            } else if (result) {
                // A failure the call survived (a log line's copy, say): the whole value.
                EXPECT_EQ(*result, service.value);
            } else {
                const bool stated = (service.allocates_result &&
                                     bench->failure_logged(service, "malloc output err")) ||
                                    bench->failure_logged(service, "connect AT Error!") ||
                                    bench->failure_logged(service, "send AT command Error(");
                EXPECT_TRUE(stated) << bench->log.dump();
            }
            EXPECT_TRUE(bench->device_closed()) << "the call left the device open";
            bench.reset();
            if (hit) bench = std::make_unique<Bench>(service);
        },
        1000, Scope::ThisThreadAndItsThreads);
    EXPECT_GT(highest, 1u);
    std::printf("%s: %zu allocations\n", service.name, highest - 1);
}

// The modem's failure final: every run ends in none (-1), with the service's own failure line.
TEST_P(CardServicesAllocation, AnsweredWithAFailureFailsAtEveryN) {
    const Service& service = GetParam();
    auto bench = std::make_unique<Bench>(service, true);
    std::optional<std::string> result;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) { result = service.call(); },
        [&](std::size_t n, bool hit) {
            SCOPED_TRACE("N = " + std::to_string(n));
            EXPECT_FALSE(result);
            const bool stated =
                (service.allocates_result && bench->failure_logged(service, "malloc output err")) ||
                bench->failure_logged(service, "connect AT Error!") ||
                bench->failure_logged(service, "send AT command Error(");
            EXPECT_TRUE(stated) << bench->log.dump();
            if (!hit) {
                EXPECT_TRUE(bench->failure_logged(service, "send AT command Error(-2)!"));
            }
            EXPECT_TRUE(bench->device_closed()) << "the call left the device open";
            bench.reset();
            if (hit) bench = std::make_unique<Bench>(service, true);
        },
        1000, Scope::ThisThreadAndItsThreads);
    EXPECT_GT(highest, 1u);
    std::printf("%s, refused: %zu allocations\n", service.name, highest - 1);
}

INSTANTIATE_TEST_SUITE_P(Services, CardServicesAllocation, testing::ValuesIn(kServices),
                         [](const testing::TestParamInfo<Service>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
