// modem-sim run as people run it: a shell command inside, narration in a log file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int status = -1;  // exit status (128 + the signal that ended it), -1 when it did not end
    std::string out;  // standard output
    std::string err;  // standard error
    std::string log;  // the narration (--log)
};

class ModemSim : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/modem-sim-test.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        for (const auto& f : files_) ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string file(const std::string& name, const std::string& contents) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the contents are in the
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << contents;
        files_.push_back(path);
        return path;
    }

    // Runs modem-sim with `args` (a --log is added); one still running after 20 s fails the
    // test and is ended.
    Outcome run(std::vector<std::string> args) {
        std::string log = dir_ + "/narration";
        files_.push_back(log);
        args.insert(args.begin(), {MODEM_SIM_PATH, "--log", log});
        Outcome r;
        auto child = addons::testing::ChildProcess::start(args);
        EXPECT_TRUE(child);
        if (!child) return r;
        std::optional<int> status = child->wait_exit(20s);
        if (status) {
            r.status = *status;
        } else {
            ADD_FAILURE() << "modem-sim did not finish within 20 s";
        }
        r.out = child->out();
        r.err = child->err();
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        r.log = text.str();
        return r;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// Talks to one device from the shell: sends a command, reads `bytes` bytes of answer (at most 5 s).
std::string shell_exchange(const std::string& device, const std::string& command, int bytes) {
    // Descriptor 3 is opened once for both directions and stays open until the shell ends, so the
    // log shows one open and one close. head stops after exactly the given number of bytes, as the
    // device itself gives no end of file while the modem holds it. The carriage returns are
    // dropped, which leaves only newlines in the expected texts.
    return "exec 3<>" + device + "; printf '" + command + "\\r' >&3; timeout 5 head -c " +
           std::to_string(bytes) + " <&3 | tr -d '\\r'";
}

TEST_F(ModemSim, RunsTheCommandAgainstTheRulesAndNarratesTheExchange) {
    std::string rules = file("rules", "on AT+CIMI\n  line 001010123456789\n");
    // "\r\n001010123456789\r\n\r\nOK\r\n" is 25 bytes.
    Outcome r = run({"--rules", rules, "--device", "/dev/mux_qsc3", "--", "sh", "-c",
                     shell_exchange("/dev/mux_qsc3", "AT+CIMI", 25) + "; exit 7"});
    EXPECT_EQ(r.status, 7) << r.err;  // the command's own status
    EXPECT_EQ(r.out, "\n001010123456789\n\nOK\n");
    // The whole log is compared, so an extra or missing event fails too. The rule only gives the
    // "line" text, yet a final OK follows it.
    EXPECT_EQ(r.log,
              "mux_qsc3 opened\n"
              "mux_qsc3 < AT+CIMI\n"
              "mux_qsc3 > 001010123456789\n"
              "mux_qsc3 > OK\n"
              "mux_qsc3 closed\n");
}

TEST_F(ModemSim, OffersEachChosenDeviceWithItsSectionsRulesAndOnlyThose) {
    // Both rules match AT. The one in the device section wins on ttyUSB2, while mux_mtk7 has only
    // the common one.
    std::string rules = file("rules",
                             "on AT\n  final COMMON\n"
                             "device /dev/ttyUSB2\n  on AT\n    final USB\n");
    // "\r\nUSB\r\n" is 7 bytes and "\r\nCOMMON\r\n" is 10. The last command checks that a device
    // not asked for is absent.
    Outcome r = run({"--rules", rules, "--device", "/dev/ttyUSB2", "--device", "/dev/mux_mtk7",
                     "--", "sh", "-c",
                     shell_exchange("/dev/ttyUSB2", "AT", 7) + "; " +
                         shell_exchange("/dev/mux_mtk7", "AT", 10) +
                         "; test -e /dev/mux_qsc3 || echo no-qsc3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nUSB\n\nCOMMON\nno-qsc3\n");
    EXPECT_NE(r.log.find("ttyUSB2 > USB\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("mux_mtk7 > COMMON\n"), std::string::npos) << r.log;
}

TEST_F(ModemSim, ItsCommandDiesWithIt) {
    // Killed (as when the test program that started it crashes), modem-sim takes its command
    // along instead of leaving it running against devices that are gone.
    auto sim = addons::testing::ChildProcess::start(
        {MODEM_SIM_PATH, "--", "sh", "-c", "echo $$; exec sleep 1000"});
    ASSERT_TRUE(sim);
    ASSERT_TRUE(sim->wait_for_out("\n", 20s)) << sim->err();
    const std::string pid = sim->out().substr(0, sim->out().find('\n'));
    sim->send_signal(SIGKILL);
    EXPECT_EQ(sim->wait_exit(20s), 128 + SIGKILL);
    // Killed, then reaped by whoever adopted it.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text;
        std::getline(stat, text);
        auto state = text.rfind(") ");
        gone = !stat || (state != std::string::npos && text.compare(state + 2, 1, "Z") == 0);
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone) << "the command " << pid << " outlived modem-sim";
    if (!gone) ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(ModemSim, OffersThePowerFileAsAskedAndTheExampleRulesParse) {
    std::string power = "cat /sys/devices/platform/xmm_power/state";
    // Without --device, the example rules are loaded for all the default devices. A file that did
    // not parse would give status 2.
    Outcome on = run({"--rules", MODEM_SIM_EXAMPLES "/phone.rules", "--", "sh", "-c", power});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "ON\n");
    // modem-sim receives a backslash and an "n" here, and decodes them into the newline expected
    // below.
    Outcome off = run({"--power", "OFF\\n", "--", "sh", "-c", power});
    EXPECT_EQ(off.out, "OFF\n");
    Outcome none = run({"--no-power", "--", "sh", "-c", power + " 2>/dev/null || echo absent"});
    EXPECT_EQ(none.out, "absent\n");
}

TEST_F(ModemSim, SendsScheduledLinesOnItsOwn) {
    std::string rules = file("rules", "after 50 +CREG: 1\n");
    // "\r\n+CREG: 1\r\n" is 12 bytes; the shell waits for it without sending anything.
    Outcome r = run({"--rules", rules, "--device", "/dev/mux_qsc6", "--", "sh", "-c",
                     "timeout 5 head -c 12 < /dev/mux_qsc6 | tr -d '\\r'"});
    // This is the status of tr, the last command of the pipeline, so a timeout would not show here
    // but in the output check below.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n+CREG: 1\n");
    EXPECT_NE(r.log.find("mux_qsc6 > +CREG: 1\n"), std::string::npos) << r.log;
}

TEST_F(ModemSim, RefusesBadRulesAndBadUsageWithStatusTwo) {
    // The "final" without a text stands on the second line, which is the line number the message
    // must give.
    std::string rules = file("rules", "on AT\n  final\n");
    Outcome bad = run({"--rules", rules, "--", "true"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("line 2: \"final\" needs a text"), std::string::npos) << bad.err;
    // There is no "--" and so no command, which parse_options refuses before any device is made.
    Outcome no_command = run({"--device", "/dev/mux_qsc3"});
    EXPECT_EQ(no_command.status, 2);
    // The path passes option parsing and is refused only when the test bed is built, hence status
    // 1 and not 2.
    Outcome bad_device = run({"--device", "mux_qsc3", "--", "true"});
    EXPECT_EQ(bad_device.status, 1);
    EXPECT_NE(bad_device.err.find("not a device node"), std::string::npos) << bad_device.err;
}

TEST_F(ModemSim, AnswersEveryBadCommandLineWithAReason) {
    using addons::testing::ExpectedRun;
    const std::string rules = file("good.rules", "on AT+CIMI\n  line 001010123456789\n");
    const addons::testing::CommandLineCase cases[] = {
        {{}, {2, "", "modem-sim: no command given (put it after --)\nusage: modem-sim"}},
        {{"--help"}, {0, "--no-power", ""}},
        {{"--version"}, {0, "modem-sim " ADDONS_VERSION "\n", ""}},
        {{"--frob", "--", "true"}, {2, "", "modem-sim: unknown option --frob\nusage:"}},
        {{"--rules"}, {2, "", "--rules needs a value"}},
        {{"--device"}, {2, "", "--device needs a value"}},
        {{"--power", "\\q", "--", "true"}, {2, "", "--power: "}},
        // A directory opens like a file; its rules would be none at all, ERROR to everything.
        {{"--rules", dir_, "--", "true"}, {2, "", "cannot read " + dir_ + ": Is a directory\n"}},
        {{"--rules", dir_ + "/none", "--", "true"}, {2, "", "No such file or directory\n"}},
        {{"--log", dir_ + "/no/log", "--", "true"}, {2, "", "cannot write " + dir_ + "/no/log"}},
        {{"--device", "mux_qsc3", "--", "true"}, {1, "", "not a device node"}},
        {{"--rules", rules, "--quiet", "--", "true"}, {0, "", ""}},
    };
    for (const addons::testing::CommandLineCase& c : cases) {
        std::string what;
        for (const auto& a : c.args) what += " '" + a + "'";
        EXPECT_EQ(addons::testing::case_mismatch(MODEM_SIM_PATH, c), "") << "modem-sim" << what;
    }
}

}  // namespace
