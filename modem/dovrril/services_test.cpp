// The four card services against the scripted modem on "/dev/mux_qsc3", through the library's C
// interface. Runs under umockdev-wrapper, so the library opens its real device path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dovrril.h"
#include "log_capture.h"
#include "modem_testbed.h"
#include "wait_limit.h"

namespace {

using addons::sim::Answer;
using addons::sim::ModemTestbed;
using addons::sim::ScriptedModem;
using addons::testing::log_record;
using addons::testing::LogCapture;
using addons::testing::LogRecord;
using namespace std::chrono_literals;

constexpr char kDevice[] = "/dev/mux_qsc3";
constexpr char kTag[] = "velmora-dovr-ril";
constexpr auto kLimit = addons::testing::kWaitLimit;  // for what should happen at once

LogRecord debug_record(std::string text) {
    return log_record(ANDROID_LOG_DEBUG, kTag, std::move(text));
}
LogRecord error_record(std::string text) {
    return log_record(ANDROID_LOG_ERROR, kTag, std::move(text));
}

std::optional<std::string> take(char* result) {
    if (result == nullptr) return std::nullopt;
    std::string text(result);
    std::free(result);
    return text;
}

// One service as a caller sees it, and what the modem and the log see of it.
struct Service {
    const char* name;
    std::function<std::optional<std::string>()> call;
    std::string command;     // the command line the modem receives
    std::string prefix;      // what the answer line begins with
    std::string first_line;  // the service's first log line
    std::string function;    // the name its own log lines begin with
    bool secret;             // whether its result is logged redacted
    bool output_before_close;
};
// Failure messages name the service, not its bytes.
void PrintTo(const Service& service, std::ostream* os) {
    *os << service.name;
}

std::optional<std::string> uim_auth() {
    char out[256];
    std::fill(std::begin(out), std::end(out), '#');
    if (fn_uim_auth(out) != 0) return std::nullopt;
    return std::string(out);
}

const Service kImsi{"Imsi",
                    [] { return take(dsatvend_get_imsi()); },
                    "AT+CIMI",
                    "",
                    "dsatvend_get_imsi",
                    "dsatvend_get_imsi",
                    true,
                    false};
const Service kUimAuth{
    "UimAuth", uim_auth, "AT^UIMAUTH=?", "^UIMAUTH:", "fn_uim_auth", "fn_uim_auth", false, false};
const Service kCave{"Cave",
                    [] { return take(dsatvend_exec_cave_cmd("8F3C1A52")); },
                    "AT^CAVE=8F3C1A52",
                    "^CAVE:",
                    "dsatvend_exec_cave_cmd(randu = 8F3C1A52)",
                    "dsatvend_exec_cave_cmd",
                    true,
                    true};
const Service kMd5{"Md5",
                   [] { return take(dsatvend_exec_md5_authr("01A2B3C4D5E6F708")); },
                   "AT^MD5=01A2B3C4D5E6F708",
                   "^MD5:",
                   "dsatvend_exec_md5_authr(chap = 01A2B3C4D5E6F708)",
                   "dsatvend_exec_md5_authr",
                   true,
                   true};

// A value as the card would give it: right after the prefix for the IMSI's empty prefix, after
// a blank for the others.
std::string value_for(const Service& service, const std::string& payload) {
    return service.prefix.empty() ? payload : " " + payload;
}

// One test bed with the modem on "/dev/mux_qsc3" (or without that device), and the log.
class CardServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ModemTestbed::wrapper_active()) << "run this test under umockdev-wrapper";
    }

    ScriptedModem& modem() { return testbed_->modem(kDevice); }

    // Removes "/dev/mux_qsc3": the test bed keeps the phone's other modem devices.
    void without_device() {
        std::vector<std::string> others;
        for (const std::string& device : ModemTestbed::all_devices())
            if (device != kDevice) others.push_back(device);
        testbed_.reset();
        testbed_ = std::make_unique<ModemTestbed>(others);
    }

    // The descriptor the last call opened, as its "ril_open: *pfd =" line gives it.
    std::string opened_fd() const {
        for (const LogRecord& record : log_.records_tagged(kTag))
            if (record.text.rfind("ril_open: *pfd =", 0) == 0) return record.text.substr(16);
        return "";
    }

    // Whether the device is closed again, all its openers gone (the channel's reader lets go
    // of its duplicate just after the call returns).
    bool device_closed() {
        for (auto deadline = std::chrono::steady_clock::now() + kLimit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
            if (!modem().device_open()) return true;
        }
        return false;
    }

    // No command line left the library: the channel logs every one it writes.
    bool nothing_sent() const {
        for (const LogRecord& record : log_.records_tagged("AT"))
            if (record.text.rfind("AT> ", 0) == 0) return false;
        return true;
    }

    std::unique_ptr<ModemTestbed> testbed_ = std::make_unique<ModemTestbed>();
    LogCapture log_;
};

class EachCardService : public CardServices, public ::testing::WithParamInterface<Service> {};

std::string service_name(const ::testing::TestParamInfo<Service>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Services, EachCardService, ::testing::Values(kImsi, kUimAuth, kCave, kMd5),
                         service_name);

TEST_P(EachCardService, ReturnsWhatFollowsThePrefixOfTheAnswerLine) {
    const Service& service = GetParam();
    const std::string value = value_for(service, "001010123456789");
    modem().on(service.command, Answer::Ok({service.prefix + value}));

    EXPECT_EQ(service.call(), value) << log_.dump();
    EXPECT_EQ(modem().commands(), std::vector<std::string>{service.command});
}

TEST_P(EachCardService, CutsAValueLongerThan255CharactersTo255) {
    const Service& service = GetParam();
    const std::string value = value_for(service, std::string(299, '7'));
    modem().on(service.command, Answer::Ok({service.prefix + value}));

    EXPECT_EQ(service.call(), value.substr(0, 255)) << log_.dump();
}

TEST_P(EachCardService, LogsEachStepOfASuccessfulCallInOrder) {
    const Service& service = GetParam();
    const std::string value = value_for(service, "460030912121001");
    modem().on(service.command, Answer::Ok({service.prefix + value}));

    ASSERT_TRUE(service.call());

    const std::string fd = opened_fd();
    const LogRecord output = debug_record(
        service.function + ": output= " +
        (service.secret ? "[redacted, " + std::to_string(value.size()) + " characters]" : value));
    std::vector<LogRecord> expected{
        debug_record(service.first_line),
        debug_record("ril_open"),
        debug_record("openATChannel: open at channel path =/dev/mux_qsc3"),
        debug_record("ril_open: *pfd =" + fd),
        debug_record("send_at_command_singleline command=" + service.command +
                     ",responsePrefix=" + service.prefix + ".\n"),
    };
    if (service.output_before_close) expected.push_back(output);
    expected.push_back(debug_record("ril_close: mfd=" + fd));
    if (!service.output_before_close) expected.push_back(output);
    EXPECT_FALSE(fd.empty());
    EXPECT_EQ(log_.records_tagged(kTag), expected);
}

// Neither the services' lines nor the channel's own line log ("AT" tag) may show a secret.
TEST_P(EachCardService, KeepsASecretResultOutOfTheLog) {
    const Service& service = GetParam();
    const std::string payload = "460030912121001";
    modem().on(service.command, Answer::Ok({service.prefix + value_for(service, payload)}));

    ASSERT_TRUE(service.call());

    bool in_clear = false;
    for (const LogRecord& record : log_.records())
        in_clear = in_clear || record.text.find(payload) != std::string::npos;
    EXPECT_EQ(in_clear, !service.secret) << log_.dump();
}

TEST_P(EachCardService, FailsWhenTheModemAnswersOkWithoutTheLine) {
    const Service& service = GetParam();
    modem().on(service.command, Answer::Ok());

    EXPECT_EQ(service.call(), std::nullopt);

    // The channel's AT_RESULT_MISSING_LINE becomes the service's -2.
    auto failed = log_.find(error_record("AT command(" + service.command + ") failed err: " +
                                         std::to_string(AT_RESULT_MISSING_LINE) + "\n"));
    ASSERT_TRUE(failed) << log_.dump();
    EXPECT_TRUE(log_.find(error_record(service.function + ": send AT command Error(-2)!"), *failed))
        << log_.dump();
    EXPECT_TRUE(device_closed());
}

TEST_P(EachCardService, FailsWhenTheModemAnswersError) {
    const Service& service = GetParam();
    modem().on(service.command, Answer::Final("ERROR"));

    EXPECT_EQ(service.call(), std::nullopt);

    auto failed = log_.find(error_record("AT command(" + service.command + ") failed err: 0\n"));
    ASSERT_TRUE(failed) << log_.dump();
    EXPECT_TRUE(log_.find(error_record(service.function + ": send AT command Error(-2)!"), *failed))
        << log_.dump();
    EXPECT_TRUE(log_.contains(debug_record("ril_close: mfd=" + opened_fd()))) << log_.dump();
    EXPECT_TRUE(device_closed());
}

TEST_P(EachCardService, FailsWithoutSendingWhenTheDeviceIsMissing) {
    const Service& service = GetParam();
    without_device();

    EXPECT_EQ(service.call(), std::nullopt);

    std::vector<LogRecord> expected{
        debug_record(service.first_line),
        debug_record("ril_open"),
        debug_record("openATChannel: open at channel path =/dev/mux_qsc3"),
        error_record("Unable to open /dev/mux_qsc3: No such file or directory"),
        error_record("Open AT Channel Error!"),
        error_record(service.function + ": connect AT Error!"),
    };
    EXPECT_EQ(log_.records_tagged(kTag), expected);
    EXPECT_TRUE(nothing_sent()) << log_.dump();
}

TEST_P(EachCardService, ClosesTheDeviceAfterEveryCall) {
    const Service& service = GetParam();
    const std::string value = value_for(service, "1234");
    modem().on(service.command, Answer::Ok({service.prefix + value}), 1);
    modem().on(service.command, Answer::Final("ERROR"), 1);
    modem().on(service.command, Answer::Ok({service.prefix + value}), 1);

    // Later rules take precedence: success, then the failure, then success again.
    EXPECT_EQ(service.call(), value);
    EXPECT_TRUE(device_closed());
    EXPECT_EQ(service.call(), std::nullopt);
    EXPECT_TRUE(device_closed());
    EXPECT_EQ(service.call(), value);
    EXPECT_TRUE(device_closed());
    EXPECT_EQ(modem().opens(), 3);
    EXPECT_EQ(modem().closes(), 3);
}

TEST_F(CardServices, UimAuthLeavesTheBufferUntouchedOnFailure) {
    modem().on("AT^UIMAUTH=?", Answer::Final("ERROR"));
    char out[256];
    std::fill(std::begin(out), std::end(out), '#');

    EXPECT_EQ(fn_uim_auth(out), -1);

    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](char c) { return c == '#'; }));
    EXPECT_TRUE(log_.contains(error_record("fn_uim_auth: send AT command Error(-2)!")))
        << log_.dump();
}

// The IMSI's empty prefix takes whatever line comes first, even one unrelated to the command.
TEST_F(CardServices, ImsiIsTheFirstLineOfTheAnswerWhateverItIs) {
    modem().on("AT+CIMI", Answer::Ok({"+CREG: 1", "001010123456789"}));

    EXPECT_EQ(take(dsatvend_get_imsi()), "+CREG: 1");
}

// An argument that does not fit the command buffer whole is refused: cut, it would ask the card
// something else. So is one holding a line end, another control character or a ';': the modem
// would end the command there and run the rest as a command of its own.
struct ArgumentCase {
    const char* name;
    char* (*call)(const char*);
    std::string argument;
    bool accepted;
    std::string command_start;
    std::string refusal;  // the error line, when refused
};
// Failure messages name the case, not its bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class ServiceArgument : public CardServices, public ::testing::WithParamInterface<ArgumentCase> {};

std::string argument_case_name(const ::testing::TestParamInfo<ArgumentCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServiceArgument,
    ::testing::Values(
        ArgumentCase{"CaveLongest", dsatvend_exec_cave_cmd, std::string(247, 'A'), true,
                     "AT^CAVE=", ""},
        ArgumentCase{
            "CaveOneTooMany", dsatvend_exec_cave_cmd, std::string(248, 'A'), false,
            "AT^CAVE=", "dsatvend_exec_cave_cmd: randu too long (248 characters, at most 247)"},
        ArgumentCase{
            "CaveFarTooLong", dsatvend_exec_cave_cmd, std::string(4000, 'A'), false,
            "AT^CAVE=", "dsatvend_exec_cave_cmd: randu too long (4000 characters, at most 247)"},
        ArgumentCase{"Md5Longest", dsatvend_exec_md5_authr, std::string(248, 'A'), true,
                     "AT^MD5=", ""},
        ArgumentCase{
            "Md5OneTooMany", dsatvend_exec_md5_authr, std::string(249, 'A'), false,
            "AT^MD5=", "dsatvend_exec_md5_authr: chap too long (249 characters, at most 248)"}),
    argument_case_name);

INSTANTIATE_TEST_SUITE_P(
    CommandEnders, ServiceArgument,
    ::testing::Values(
        ArgumentCase{"CaveCarriageReturn", dsatvend_exec_cave_cmd, "8F3C\rAT+CFUN=0", false,
                     "AT^CAVE=",
                     "dsatvend_exec_cave_cmd: randu refused: character 0x0d at 4 would end the "
                     "command"},
        ArgumentCase{"CaveSemicolon", dsatvend_exec_cave_cmd, "8F3C1A52;+CFUN=0", false, "AT^CAVE=",
                     "dsatvend_exec_cave_cmd: randu refused: character 0x3b at 8 would end the "
                     "command"},
        ArgumentCase{"Md5LineFeed", dsatvend_exec_md5_authr, "01A2\nAT+CFUN=0", false, "AT^MD5=",
                     "dsatvend_exec_md5_authr: chap refused: character 0x0a at 4 would end the "
                     "command"},
        ArgumentCase{"Md5Delete", dsatvend_exec_md5_authr, "01A2\x7f", false, "AT^MD5=",
                     "dsatvend_exec_md5_authr: chap refused: character 0x7f at 4 would end the "
                     "command"},
        // What the card's challenges are made of passes unchanged, blanks and commas included.
        ArgumentCase{"Md5PrintableText", dsatvend_exec_md5_authr, "01A2 B3,\"C4\"=~", true,
                     "AT^MD5=", ""}),
    argument_case_name);

TEST_P(ServiceArgument, IsSentWholeOrRefusedWithoutOpeningTheDevice) {
    const ArgumentCase& c = GetParam();
    const std::string& argument = c.argument;
    modem().on_prefix(c.command_start, Answer::Ok({"^CAVE: 1", "^MD5: 1"}));

    std::optional<std::string> result = take(c.call(argument.c_str()));

    if (c.accepted) {
        EXPECT_TRUE(result) << log_.dump();
        EXPECT_EQ(modem().commands(), std::vector<std::string>{c.command_start + argument});
    } else {
        EXPECT_EQ(result, std::nullopt);
        EXPECT_TRUE(log_.contains(error_record(c.refusal))) << log_.dump();
        EXPECT_FALSE(log_.contains(debug_record("ril_open"))) << log_.dump();
        EXPECT_EQ(modem().opens(), 0);
        EXPECT_TRUE(nothing_sent()) << log_.dump();
    }
}

TEST_F(CardServices, MissingArgumentsAreRefusedWithoutOpeningTheDevice) {
    EXPECT_EQ(dsatvend_exec_cave_cmd(nullptr), nullptr);
    EXPECT_EQ(dsatvend_exec_md5_authr(nullptr), nullptr);
    EXPECT_EQ(fn_uim_auth(nullptr), -1);

    EXPECT_TRUE(log_.contains(error_record("dsatvend_exec_cave_cmd: no randu given")))
        << log_.dump();
    EXPECT_TRUE(log_.contains(error_record("dsatvend_exec_md5_authr: no chap given")))
        << log_.dump();
    EXPECT_TRUE(log_.contains(error_record("fn_uim_auth: no output buffer given"))) << log_.dump();
    EXPECT_EQ(modem().opens(), 0);
}

// Each call resets the process's one channel when it opens it; the services' lock keeps one
// caller from doing that under another's command. The modem takes its time so that the calls
// would overlap without it.
TEST_F(CardServices, TwoThreadsCallingAtOnceBothGetTheirResults) {
    Answer imsi = Answer::Ok({"001010123456789"});
    imsi.delay = 20ms;
    Answer cave = Answer::Ok({"^CAVE: 3A91C4"});
    cave.delay = 20ms;
    modem().on("AT+CIMI", imsi);
    modem().on("AT^CAVE=8F3C1A52", cave);
    constexpr int kCalls = 5;
    std::vector<std::optional<std::string>> imsis(kCalls), caves(kCalls);

    std::thread first([&] {
        for (auto& result : imsis) result = take(dsatvend_get_imsi());
    });
    std::thread second([&] {
        for (auto& result : caves) result = take(dsatvend_exec_cave_cmd("8F3C1A52"));
    });
    first.join();
    second.join();

    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ(imsis[i], "001010123456789") << "call " << i << '\n' << log_.dump();
        EXPECT_EQ(caves[i], " 3A91C4") << "call " << i << '\n' << log_.dump();
    }
    EXPECT_TRUE(device_closed());
}

}  // namespace
