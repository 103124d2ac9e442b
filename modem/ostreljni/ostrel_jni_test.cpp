// The Java bridge in a real JVM: the check programs run as child processes of this test, which
// serves the modem stand-in behind "/dev/ttyUSB2" (the child inherits the umockdev test bed), and
// the test checks both what the Java side got and what reached the modem. The library's log
// lines reach the child's standard error, where liblog writes on a desktop.
#include <sstream>

#include "child_process.h"
#include "cp_test_fixture.h"

namespace ostrel::testing {
namespace {

// What a check program did: whether it ended within the limit, its exit status (128 + the
// signal's number when a signal ended it) and what it wrote.
struct ChildResult {
    bool finished = false;
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] with the test's environment plus `env`, killing it when it outlives `limit`.
ChildResult run_child(const std::vector<std::string>& argv,
                      std::vector<std::pair<std::string, std::string>> env,
                      std::chrono::milliseconds limit) {
    addons::testing::ChildProcess::Options options;
    options.argv = argv;
    options.env = std::move(env);
    ChildResult result;
    auto child = addons::testing::ChildProcess::start(options);
    if (!child) return result;
    std::optional<int> status = child->wait_exit(limit);
    result.finished = status.has_value();
    result.exit_status = status.value_or(-1);
    result.out = child->out();
    result.err = child->err();
    return result;
}

using addons::sim::Answer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kJvmLimit = 30s;  // a JVM start is slow on a loaded machine; this bounds a hang

class JavaBridgeTest : public CpChannelOnModems {
protected:
    // Runs the check program with `args` after the library's path.
    ChildResult run_check(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            OSTREL_JAVA, "-cp", std::string(OSTREL_CHECK_JAR) + ":" + OSTREL_INTERFACE_JAR,
            "com.velmora.ostrel.OstrelJniInterfaceCheck", OSTREL_LIBRARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    ChildResult run(const std::vector<std::string>& argv) {
        // The VM decodes its arguments by the locale's character set: a UTF-8 one, so that a
        // non-ASCII command reaches Java unchanged whatever locale the test itself runs in.
        ChildResult result =
            run_child(argv, {{"ANDROID_LOG_TAGS", "*:v"}, {"LC_ALL", "C.UTF-8"}}, kJvmLimit);
        EXPECT_TRUE(result.finished) << "the JVM did not finish in time";
        return result;
    }
};

// Whether liblog's standard-error form of a line ("TAG P date time pid tid text") is in `err`
// with this tag and priority letter; lines written without a tag show the program's name.
bool logged(const std::string& err, const std::string& tag, char priority,
            const std::string& text) {
    std::istringstream lines(err);
    const std::string head = tag + " " + priority + " ";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, head.size(), head) == 0 && line.size() >= text.size() + 1 &&
            line.compare(line.size() - text.size() - 1, std::string::npos, " " + text) == 0)
            return true;
    }
    return false;
}

std::string describe(const ChildResult& r) {
    return "exit " + std::to_string(r.exit_status) + "\n--- stdout\n" + r.out + "--- stderr\n" +
           r.err;
}

TEST_F(JavaBridgeTest, SaveLogNowSendsTheSaveCommandAndReturnsTrue) {
    modem(kUsb2).on("AT^LOGSAVE", Answer::Ok());

    ChildResult r = run_check({"save-log"});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_THAT(modem(kUsb2).commands(), ElementsAre(kHandshake, "AT^LOGSAVE"));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'D', "ostrel jni saveLogNow"));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "save log now result = 0/n")) << describe(r);
}

TEST_F(JavaBridgeTest, SetWaterlineAndTimeSendsItsTextUnchanged) {
    // Blanks, quotes, commas and a non-ASCII character (sent in modified UTF-8, as the VM gives
    // it).
    const std::string command = "AT^LOGWL=\"80\", \"2026-12-18 10:40:00\" \xc3\xa9";
    modem(kUsb2).on(command, Answer::Ok());

    ChildResult r = run_check({"waterline", command});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_THAT(modem(kUsb2).commands(), ElementsAre(kHandshake, command));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "ostrel jni setWaterlineAndTime at_cmd:" + command));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "set water line and time result = 0/n"))
        << describe(r);
}

TEST_F(JavaBridgeTest, SetWaterlineAndTimeAnsweredWithErrorReturnsFalse) {
    modem(kUsb2).on("AT^LOGWL=1", Answer::Final("ERROR"));

    ChildResult r = run_check({"waterline-refused", "AT^LOGWL=1"});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_THAT(modem(kUsb2).commands(), ElementsAre(kHandshake, "AT^LOGWL=1"));
    EXPECT_TRUE(logged(r.err, "java", 'E', "AT command(AT^LOGWL=1) failed err: 0"));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "set water line and time result = -2/n"))
        << describe(r);
}

TEST_F(JavaBridgeTest, ANullCommandSendsNothingAndReturnsFalse) {
    ChildResult r = run_check({"null-command"});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(modem(kUsb2).opens(), 0);
    EXPECT_THAT(modem(kUsb2).commands(), IsEmpty());
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("set water line and time result"))) << describe(r);
}

TEST_F(JavaBridgeTest, BothReturnFalseWhenTheDeviceIsMissing) {
    build_testbed({kQsc6, kMtk7});

    ChildResult r = run_check({"no-device", "AT^LOGWL=1"});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_TRUE(
        logged(r.err, "java", 'E', "Unable to open /dev/ttyUSB2: No such file or directory"));
    EXPECT_TRUE(logged(r.err, "java", 'E', "atInitCpChannel failed."));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "save log now result = -1/n"));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', "set water line and time result = -1/n"))
        << describe(r);
}

// The two ways the library refuses to load: the class is missing, or it is there but the natives
// cannot be registered on it. Either way its own line comes first, then the common one.
struct LoadRefusal {
    const char* name;
    const char* jar;
    const char* program;
    const char* reason;  // the library's line before "ERROR: registerNatives failed"
};

void PrintTo(const LoadRefusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class LoadRefusalTest : public JavaBridgeTest, public ::testing::WithParamInterface<LoadRefusal> {};

TEST_P(LoadRefusalTest, TheLibraryRefusesToLoadAfterItsMessages) {
    ChildResult r = run({OSTREL_JAVA, "-cp", GetParam().jar, GetParam().program, OSTREL_LIBRARY});

    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_THAT(r.out, HasSubstr("load refused"));
    const std::string reason = GetParam().reason;
    const std::string refused = "ERROR: registerNatives failed";
    ASSERT_THAT(r.err, HasSubstr(reason)) << describe(r);
    ASSERT_THAT(r.err, HasSubstr(refused)) << describe(r);
    EXPECT_LT(r.err.find(reason), r.err.find(refused));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'I', "JNI_OnLoad"));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', reason));
    EXPECT_TRUE(logged(r.err, "OEMINFO", 'E', refused));
}

INSTANTIATE_TEST_SUITE_P(
    ClassPaths, LoadRefusalTest,
    ::testing::Values(LoadRefusal{"WithoutTheInterfaceClass", OSTREL_WITHOUT_INTERFACE_JAR,
                                  "com.velmora.ostrel.LoadWithoutInterface",
                                  "Native registration unable to find class "
                                  "'com/velmora/ostrel/OstrelJniInterface'"},
                      LoadRefusal{
                          "WithAnInterfaceClassLackingTheNatives", OSTREL_WITHOUT_NATIVES_JAR,
                          "com.velmora.ostrel.LoadWithoutNatives",
                          "RegisterNatives failed for 'com/velmora/ostrel/OstrelJniInterface'"}),
    [](const ::testing::TestParamInfo<LoadRefusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::testing
