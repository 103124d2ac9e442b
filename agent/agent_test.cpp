// The agent program, run as a process against the daemon stand-in on a private bus: what it
// prints, what it answers, what it sends to the daemon and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "child_process.h"
#include "program_run.h"

namespace {

using namespace std::chrono_literals;
using addons::sim::BusClient;
using addons::sim::MessagePtr;
using addons::testing::ChildProcess;
using addons::testing::ExpectedRun;
using addons::testing::run_mismatch;
using addons::testing::run_program;

// The head of the usage text; the options follow.
constexpr const char kUsage[] =
    "Bluetooth agent ver orvelle-1.2.3.10\n\n"
    "Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n\n"
    "Options";
constexpr const char kDevice[] = "AA:BB:CC:DD:EE:FF";
constexpr auto kExit = 10s;  // bound for a process to end

ChildProcess run_agent(std::vector<std::string> args, ChildProcess::Options options = {}) {
    args.insert(args.begin(), AGENT_PROGRAM);
    options.argv = std::move(args);
    auto child = ChildProcess::start(options);
    EXPECT_TRUE(child);
    return std::move(*child);
}

// ---- The command line, before any bus work --------------------------------------------------

ChildProcess::Options no_bus() {
    ChildProcess::Options options;
    options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/agent-test-bus"}};
    return options;
}

TEST(AgentCommandLine, HelpPrintsVersionUsageAndEveryOptionAndSucceeds) {
    for (const char* help : {"-h", "--help"}) {
        ChildProcess agent = run_agent({help, "1234"}, no_bus());
        EXPECT_EQ(agent.wait_exit(kExit), 0) << help;
        EXPECT_EQ(agent.out().rfind(kUsage, 0), 0u) << agent.out();
        for (const char* option : {"-a, --adapter", "-p, --path", "-c, --capabilites",
                                   "-d, --delay", "-r, --reject", "-h, --help", "--version"}) {
            EXPECT_NE(agent.out().find(option), std::string::npos) << option;
        }
        EXPECT_EQ(agent.err(), "");
    }
}

// A usage error: the reason (getopt's own wording where getopt found it) on standard error, with
// status 1 as for every startup failure, and no bus work; a missing passkey also prints the version
// and usage on standard output.
TEST(AgentCommandLine, RejectsBadCommandLinesWithTheReasonAndStatusOne) {
    struct Case {
        std::vector<std::string> args;
        ExpectedRun expected;
    };
    const std::string usage = kUsage;
    const Case cases[] = {
        {{}, {1, usage, "No passkey given\n"}},
        {{"-r"}, {1, usage, "No passkey given\n"}},
        {{"--version"}, {0, "agent " ADDONS_VERSION "\n", ""}},
        {{"--path", "org/bluez/agent", "1234"}, {1, "", "Invalid path"}},
        {{"-p", "relative", "1234"}, {1, "", "Invalid path"}},
        // Begins with "/" but is no object path: libdbus would abort on it later.
        {{"-p", "/bad path", "1234"}, {1, "", "Invalid path"}},
        {{"-p", "/trailing/", "1234"}, {1, "", "Invalid path"}},
        // The program's long name lacks the second "i"; the usual spelling is no option.
        {{"--capabilities", "KeyboardOnly", "1234"},
         {1, "", "unrecognized option '--capabilities'"}},
        {{"-x", "1234"}, {1, "", "invalid option -- 'x'"}},
        {{"--adapter"}, {1, "", "option '--adapter' requires an argument"}},
        {{"-d"}, {1, "", "option requires an argument -- 'd'"}},
        {{"--version=1"}, {1, "", "option '--version' doesn't allow an argument"}},
        // Texts that cannot travel in a D-Bus string.
        {{"12\xff"
          "34"},
         {1, "", "Invalid passkey"}},
        {{"1234", "AA:BB\xc3"}, {1, "", "Invalid device"}},
        {{"-c", "\xfe", "1234"}, {1, "", "Invalid capability"}},
        {{"-a", "hci\x80", "1234"}, {1, "", "Invalid adapter"}},
        // "--adapter" after the passkey is the device: the command line is fine, the bus is not.
        {{"1234", "--adapter"}, {1, "", "Can't get on system bus"}},
    };
    for (const auto& c : cases) {
        ChildProcess::Options options = no_bus();
        options.argv = {AGENT_PROGRAM};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        addons::testing::ProgramRun run = run_program(options);
        EXPECT_EQ(run_mismatch(run, c.expected), "") << ::testing::PrintToString(c.args);
        if (c.expected.out.empty()) {
            EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
        }
        if (c.args.empty() || c.args.back() != "--adapter") {
            EXPECT_EQ(run.err.find("Can't get on system bus"), std::string::npos);
        }
    }
}

TEST(AgentCommandLine, WithoutABusSaysSoAndFails) {
    ChildProcess agent = run_agent({"1234"}, no_bus());
    EXPECT_EQ(agent.wait_exit(kExit), 1);
    EXPECT_EQ(agent.err(), "Can't get on system bus");
    EXPECT_EQ(agent.out(), "");
}

// ---- Against the daemon stand-in ------------------------------------------------------------

// The bus, the daemon stand-in and its clean end at TearDown come from the base.
class AgentTest : public addons::sim::BusAndDaemonTest {
protected:
    // Starts the agent in agent mode and waits until it serves its main loop.
    ChildProcess StartAgent(std::vector<std::string> args, const std::string& adapter = "") {
        ChildProcess agent = run_agent(std::move(args));
        EXPECT_TRUE(daemon_->wait_for_agent(adapter))
            << "agent did not register: " << agent.err() << "\n"
            << daemon_->log();
        WaitServing(adapter, false);
        return agent;
    }

    // The agent installs its signal handlers after registering: a signal before that would end
    // it the default way. A call it does not serve is answered (by libdbus) only from its main
    // loop, which runs once the handlers are in place.
    void WaitServing(const std::string& adapter, bool pairing) {
        // "Ping" is in no table of the agent, so it prints nothing and changes no state, and the
        // UnknownMethod error is itself the sign of life. The last argument selects the agent of a
        // running pairing instead of the registered one.
        auto outcome = daemon_->call_agent(adapter, "Ping", "", {}, pairing);
        EXPECT_EQ(outcome.error_name, DBUS_ERROR_UNKNOWN_METHOD) << outcome.control_error;
    }

    std::string DevicePath(const std::string& address = kDevice) {
        // For "AA:BB:CC:DD:EE:FF" the node is "dev_AA_BB_CC_DD_EE_FF", since a colon is not
        // allowed in an object path. It is placed under the default adapter.
        std::string node = "dev_" + address;
        for (char& c : node) {
            if (c == ':') c = '_';
        }
        return daemon_->adapter_path("") + "/" + node;
    }
};

TEST_F(AgentTest, WithoutTheDaemonCannotGetTheDefaultAdapter) {
    ChildProcess agent = run_agent({"1234"});
    EXPECT_EQ(agent.wait_exit(kExit), 1);
    EXPECT_EQ(agent.err(),
              "Can't get default adapter\n"
              "The name org.bluez was not provided by any .service files\n");
}

TEST_F(AgentTest, ReportsAdapterLookUpFailuresWithTheDaemonsMessage) {
    StartDaemon({"--no-adapter"});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"1234"}, "Can't get default adapter\nNo such adapter\n"},
        {{"--adapter", "hci9", "1234"}, "Can't find adapter hci9\nNo such adapter\n"},
        {{"-a", "", "1234"}, "Can't find adapter \nNo such adapter\n"},
    };
    for (const auto& c : cases) {
        ChildProcess agent = run_agent(c.args);
        EXPECT_EQ(agent.wait_exit(kExit), 1) << c.err;
        EXPECT_EQ(agent.err(), c.err);
        EXPECT_EQ(agent.out(), "");
    }
}

TEST_F(AgentTest, FindsTheAdapterGivenByNameOrAddress) {
    StartDaemon({"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"});
    // One name and both addresses; the last address belongs to hci0, so the look-up is seen to
    // work for either adapter.
    for (const char* adapter : {"hci1", "00:11:22:33:44:66", "00:11:22:33:44:55"}) {
        ChildProcess agent = StartAgent({"--adapter", adapter, "1234"}, adapter);
        agent.send_signal(SIGINT);
        EXPECT_EQ(agent.wait_exit(kExit), 0) << adapter;
        // Waits until the adapter has no agent left, which also shows that SIGINT made the program
        // unregister from the adapter it had looked up.
        EXPECT_TRUE(daemon_->wait_for_agent(adapter, false)) << adapter;
    }
}

TEST_F(AgentTest, FailsOnAnAdapterReplyWithoutObjectPath) {
    // A daemon that answers DefaultAdapter with a string instead of a path.
    auto fake = BusClient::connect(bus_->address());
    ASSERT_TRUE(fake);
    ASSERT_TRUE(fake->request_name("org.bluez"));
    fake->serve("/", [](DBusMessage* call) -> std::optional<MessagePtr> {
        MessagePtr reply(dbus_message_new_method_return(call));
        const char* text = "/org/bluez/hci0";
        dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        return reply;
    });
    ChildProcess agent = run_agent({"1234"});
    fake->dispatch_until([&] { return !agent.running(); }, kExit);
    EXPECT_EQ(agent.wait_exit(kExit), 1);
    EXPECT_EQ(agent.err().rfind("Can't get reply arguments\n", 0), 0u) << agent.err();
    EXPECT_GT(agent.err().size(), std::string("Can't get reply arguments\n").size());
}

TEST_F(AgentTest, ReportsARefusedRegistration) {
    StartDaemon();
    {
        ChildProcess bogus = run_agent({"--capabilites", "Bogus", "1234"});
        EXPECT_EQ(bogus.wait_exit(kExit), 1);
        EXPECT_EQ(bogus.err(), "Can't register agent\nInvalid arguments in method call\n");
    }
    ChildProcess first = StartAgent({"1234"});
    ChildProcess second = run_agent({"1234"});
    EXPECT_EQ(second.wait_exit(kExit), 1);
    EXPECT_EQ(second.err(), "Can't register agent\nAgent already exists\n");
}

TEST_F(AgentTest, RegistersItsPathAndCapabilityUnchanged) {
    StartDaemon();
    struct Case {
        std::vector<std::string> args;
        std::string path;  // empty: the default path with the process id
        std::string capability;
    };
    // The last case gives an empty capability, which must arrive empty and not as the default
    // "DisplayYesNo".
    const Case cases[] = {
        {{"1234"}, "", "DisplayYesNo"},
        {{"--capabilites", "KeyboardOnly", "--path", "/my/agent", "1234"},
         "/my/agent",
         "KeyboardOnly"},
        {{"-c", "NoInputNoOutput", "-p", "/x", "1234"}, "/x", "NoInputNoOutput"},
        {{"-c", "", "1234"}, "", ""},
    };
    for (const auto& c : cases) {
        ChildProcess agent = StartAgent(c.args);
        auto registered = daemon_->agent();
        ASSERT_TRUE(registered);
        // Without a path option the path ends in the child's process id: process 4321 registers
        // "/org/bluez/agent_4321".
        std::string path =
            c.path.empty() ? "/org/bluez/agent_" + std::to_string(agent.pid()) : c.path;
        EXPECT_EQ(registered->path, path);
        EXPECT_EQ(registered->capability, c.capability);
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(kExit), 0);
        // The next round must not start while this agent is registered, or its own registration
        // would be refused.
        ASSERT_TRUE(daemon_->wait_for_agent("", false));
    }
}

TEST_F(AgentTest, AnswersEveryRequestOfTheDaemon) {
    StartDaemon();
    // A passkey text with trailing letters: the PIN is the whole text, the passkey its digits.
    ChildProcess agent = StartAgent({"1234abc"});
    struct Case {
        std::string member;
        std::string signature;
        std::vector<std::string> args;
        std::vector<std::string> values;
        std::string line;
    };
    // This device is not set up in the daemon; the agent prints the path it is given without
    // looking it up.
    const std::string device = "/org/bluez/1/hci0/dev_00_00_00_00_00_01";
    // Expected values are a type letter and the value, so "s 1234abc" is a string and "u 1234" an
    // unsigned number. An empty list stands for a reply without arguments, which is how
    // confirmation and authorization are granted.
    const Case cases[] = {
        {"RequestPinCode", "o", {device}, {"s 1234abc"}, "Pincode request for device " + device},
        {"RequestPasskey", "o", {device}, {"u 1234"}, "Passkey request for device " + device},
        {"RequestConfirmation",
         "ou",
         {device, "987654"},
         {},
         "Confirmation request of 987654 for device " + device},
        {"Authorize",
         "os",
         {device, "0000110a-0000-1000-8000-00805f9b34fb"},
         {},
         "Authorizing request for " + device},
        {"Cancel", "", {}, {}, "Request canceled"},
    };
    std::string expected_out;
    for (const auto& c : cases) {
        auto outcome = daemon_->call_agent("", c.member, c.signature, c.args);
        EXPECT_TRUE(outcome.replied())
            << c.member << ": " << outcome.control_error << outcome.error_name;
        EXPECT_EQ(outcome.values, c.values) << c.member;
        // Output is compared from the start of the program each time, so a stray or missing line
        // shows in the round that caused it.
        expected_out += c.line + "\n";
        EXPECT_TRUE(agent.wait_for_out(expected_out, 5s)) << agent.out();
    }
    EXPECT_EQ(agent.out(), expected_out);
    EXPECT_EQ(agent.err(), "");
    // Cancel, the last request, must not end the agent.
    EXPECT_TRUE(agent.running());
}

TEST_F(AgentTest, LeavesMalformedRequestsUnansweredWithADiagnostic) {
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    struct Case {
        std::string member;
        std::string signature;
        std::vector<std::string> args;
        std::string err;
    };
    // Each call has a known member but a signature that does not fit: no argument, a string for a
    // path, a missing number, a number for a string.
    const Case cases[] = {
        {"RequestPinCode", "", {}, "Invalid arguments for RequestPinCode method"},
        {"RequestPasskey", "s", {"x"}, "Invalid arguments for RequestPasskey method"},
        {"RequestConfirmation", "o", {"/d"}, "Invalid arguments for RequestConfirmation method"},
        {"Authorize", "ou", {"/d", "1"}, "Invalid arguments for Authorize method"},
    };
    std::string expected_err;
    for (const auto& c : cases) {
        auto outcome = daemon_->call_agent("", c.member, c.signature, c.args);
        // Unhandled by the agent, so libdbus answers for it.
        EXPECT_EQ(outcome.error_name, DBUS_ERROR_UNKNOWN_METHOD) << c.member;
        expected_err += c.err;  // these diagnostics have no newline
        EXPECT_TRUE(agent.wait_for_err(expected_err, 5s)) << agent.err();
    }
    EXPECT_EQ(agent.err(), expected_err);
    // Arguments are unpacked before a request line is printed, so a malformed request leaves
    // nothing on standard output.
    EXPECT_EQ(agent.out(), "");
    EXPECT_TRUE(agent.running());
}

TEST_F(AgentTest, RejectsRequestsButAnswersCancelAndRelease) {
    StartDaemon();
    ChildProcess agent = StartAgent({"-r", "1234"});
    const std::string device = "/d";
    struct Case {
        std::string member;
        std::string signature;
        std::vector<std::string> args;
    };
    // The four requests that ask for a decision. All are well formed, because malformed ones would
    // get UnknownMethod before reject mode is looked at.
    const Case cases[] = {{"RequestPinCode", "o", {device}},
                          {"RequestPasskey", "o", {device}},
                          {"RequestConfirmation", "ou", {device, "1"}},
                          {"Authorize", "os", {device, "uuid"}}};
    for (const auto& c : cases) {
        auto outcome = daemon_->call_agent("", c.member, c.signature, c.args);
        EXPECT_EQ(outcome.error_name, "org.bluez.Error.Rejected") << c.member;
        EXPECT_EQ(outcome.error_message, "") << c.member;
    }
    // Cancel and Release get a normal reply in reject mode as well; the Release also ends the
    // program, since it is not pairing.
    EXPECT_TRUE(daemon_->call_agent("", "Cancel").replied());
    EXPECT_TRUE(agent.wait_for_out("Request canceled\n", 5s));
    EXPECT_EQ(agent.out(), "Request canceled\n");  // no request line for the rejected ones
    EXPECT_TRUE(daemon_->release_agent("").replied());
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    EXPECT_EQ(agent.err(), "Agent has been released\n");
}

TEST_F(AgentTest, WaitsTheDelayAfterTheRequestLineAndBeforeTheAnswer) {
    StartDaemon();
    ChildProcess agent = StartAgent({"--delay", "1", "1234"});
    auto start = std::chrono::steady_clock::now();
    auto outcome = daemon_->call_agent("", "RequestPinCode", "o", {"/d"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome.values, std::vector<std::string>{"s 1234"});
    EXPECT_GE(took, 900ms);
    EXPECT_TRUE(agent.wait_for_out("Waiting for 1 seconds\n", 5s));
    EXPECT_EQ(agent.out(), "Pincode request for device /d\nWaiting for 1 seconds\n");
    agent.send_signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    ASSERT_TRUE(daemon_->wait_for_agent("", false));
    // Authorize is never delayed: with a delay far longer than any round trip, even an emulated
    // one on a busy machine, its answer comes well before the delay would end.
    ChildProcess patient = StartAgent({"--delay", "20", "1234"});
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(daemon_->call_agent("", "Authorize", "os", {"/d", "u"}).replied());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(patient.out().find("Waiting"), std::string::npos) << patient.out();
}

TEST_F(AgentTest, TakesANonNumericOrNegativeDelayAsNoDelay) {
    // A short agent time-out: an agent that sleeps instead fails the case quickly.
    StartDaemon({"--agent-timeout", "5000"});
    // A negative count cannot be waited: sleep would take it as some 136 years.
    for (const char* delay : {"soon", "", "-1", "-2147483648"}) {
        ChildProcess agent = StartAgent({"-d", delay, "1234"});
        auto start = std::chrono::steady_clock::now();
        auto outcome = daemon_->call_agent("", "RequestPasskey", "o", {"/d"});
        // Below the 5000 ms agent time-out, above any round trip (emulated and busy too); a
        // delay that was taken as a long one would have timed the call out instead.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms) << delay;
        EXPECT_EQ(outcome.values, std::vector<std::string>{"u 1234"}) << delay;
        EXPECT_TRUE(agent.wait_for_out("\n", 5s)) << delay;
        EXPECT_EQ(agent.out(), "Passkey request for device /d\n") << delay;
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(kExit), 0) << delay;
        ASSERT_TRUE(daemon_->wait_for_agent("", false)) << delay;
    }
}

// The passkey number is strtoul's on the phone, where unsigned long has 32 bits: beyond them
// it saturates, and a negative one wraps within them, on every build.
TEST_F(AgentTest, AnswersAPasskeyBeyondThirtyTwoBitsAsThePhoneDoes) {
    StartDaemon();
    const std::pair<const char*, const char*> cases[] = {
        {"4294967295", "u 4294967295"}, {"4294967296", "u 4294967295"},  {"-1", "u 4294967295"},
        {"-4294967295", "u 1"},         {"-4294967296", "u 4294967295"}, {"+-5", "u 0"},
    };
    for (const auto& [text, value] : cases) {
        ChildProcess agent = StartAgent({"--", text});  // "--": "-1" is no option
        auto outcome = daemon_->call_agent("", "RequestPasskey", "o", {"/d"});
        EXPECT_EQ(outcome.values, std::vector<std::string>{value}) << text;
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_exit(kExit), 0) << text;
        ASSERT_TRUE(daemon_->wait_for_agent("", false)) << text;
    }
}

TEST_F(AgentTest, EndsOnReleaseWithoutUnregistering) {
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    EXPECT_TRUE(daemon_->release_agent("").replied());
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    EXPECT_EQ(agent.err(), "Agent has been released\n");
    // A line that must not appear can only be checked after giving it time to appear, so the
    // daemon's output is read a little longer before the log is searched.
    daemon_->process().read_for(100ms);
    EXPECT_EQ(daemon_->log().find("UnregisterAgent"), std::string::npos) << daemon_->log();
}

TEST_F(AgentTest, UnregistersOnSigintAndSigterm) {
    StartDaemon();
    for (int signal : {SIGINT, SIGTERM}) {
        ChildProcess agent = StartAgent({"1234"});
        // Holds the default path with this child's process id, so the line left by the previous
        // round cannot satisfy the wait below.
        std::string line =
            "UnregisterAgent /org/bluez/agent_" + std::to_string(agent.pid()) + " from";
        agent.send_signal(signal);
        EXPECT_EQ(agent.wait_exit(kExit), 0) << signal;
        EXPECT_TRUE(daemon_->wait_for_log(line)) << daemon_->log();
        // Besides checking the result, this keeps the second round from registering while the
        // first agent is still known to the daemon.
        EXPECT_TRUE(daemon_->wait_for_agent("", false));
        // The daemon releases the agent it lets go of; after the signal that is not reported.
        EXPECT_EQ(agent.err(), "") << signal;
        EXPECT_EQ(agent.out(), "") << signal;
    }
}

TEST_F(AgentTest, EndsWhenTheDaemonLeavesTheBus) {
    // Two ways to lose the name: giving it up in order, or dying, when the bus drops the name with
    // the connection. The agent gets the same signal with an empty new owner in both.
    for (bool killed : {false, true}) {
        StartDaemon();
        ChildProcess agent = StartAgent({"1234"});
        if (killed) {
            daemon_->process().send_signal(SIGKILL);
        } else {
            EXPECT_TRUE(daemon_->leave().ok());
        }
        EXPECT_EQ(agent.wait_exit(kExit), 0) << killed;
        // No UnregisterAgent is attempted, so no failure of it is reported.
        EXPECT_EQ(agent.err(), "Agent has been terminated\n") << killed;
        // The next round starts its own daemon; after the last one the empty pointer makes
        // TearDown skip its check.
        daemon_.reset();
    }
}

TEST_F(AgentTest, TriesToUnregisterWhenTheBusClosesInAgentModeOnly) {
    {
        StartDaemon();
        ChildProcess agent = StartAgent({"1234"});
        StopBus(SIGKILL);
        EXPECT_EQ(agent.wait_exit(kExit), 0);
        EXPECT_EQ(agent.err().rfind("Can't unregister agent\n", 0), 0u) << agent.err();
    }
    // Pairing mode never unregisters, so it has no failure to report.
    daemon_.reset();
    bus_.reset();  // first: a bus going away clears the bus address
    bus_ = addons::sim::PrivateBus::start();
    ASSERT_TRUE(bus_);
    StartDaemon();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "pin", "1234", 3000).ok());
    ChildProcess agent = run_agent({"1234", kDevice});
    ASSERT_TRUE(daemon_->wait_for_log("pairing with " + std::string(kDevice)));
    WaitServing("", true);
    StopBus(SIGKILL);
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    EXPECT_EQ(agent.err(), "");
    EXPECT_EQ(agent.out(), "");
}

TEST_F(AgentTest, EndsCleanlyWhenTheBusShutsDownUnderIt) {
    // A bus that shuts down may still tell the agent that "org.bluez" lost its owner before it
    // closes the connection; either way out ends the agent cleanly with its own message.
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    StopBus(SIGTERM);
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    const std::string& err = agent.err();
    EXPECT_TRUE(err == "Agent has been terminated\n" ||
                err.rfind("Can't unregister agent\n", 0) == 0)
        << err;
    EXPECT_EQ(agent.out(), "");
}

TEST_F(AgentTest, FollowsTheDaemonNameToItsNextOwner) {
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    // Asked for now, because the daemon that holds the registration is gone by the time the call
    // below needs these names.
    std::string agent_name = daemon_->agent()->owner;
    std::string agent_path = daemon_->agent()->path;
    // The next owner waits in line for the name; it gets it when the stand-in leaves.
    auto next = BusClient::connect(bus_->address());
    ASSERT_TRUE(next);
    // False means that the name was not obtained at once, as the daemon still owns it.
    EXPECT_FALSE(next->request_name("org.bluez", true));
    EXPECT_TRUE(daemon_->leave().ok());
    // The daemon has given up the name and ended before the call below is made, so the agent
    // receives the change of owner ahead of that call and needs no extra wait.
    ASSERT_TRUE(daemon_->process().wait_exit(kExit));

    auto call = addons::sim::MethodCall(agent_name.c_str(), agent_path.c_str(), "org.bluez.Agent",
                                        "RequestPinCode");
    const char* device = "/d";
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
    auto reply = next->call(call.get());
    EXPECT_TRUE(reply.ok()) << reply.error_name;
    // The PIN is handed to the new owner, so the agent took the name from the signal instead of
    // holding on to the first daemon.
    EXPECT_EQ(addons::sim::ReplyString(reply.message.get()), "1234");
    EXPECT_TRUE(agent.running());
    // A change to another owner must not be reported as the daemon's end.
    EXPECT_EQ(agent.err(), "");
}

// ---- Hardening: only the daemon is answered; only the bus driver's signal counts ------------

TEST_F(AgentTest, RefusesRequestsFromAnyoneButTheDaemon) {
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    auto registered = daemon_->agent();
    ASSERT_TRUE(registered);
    // An ordinary client on the same bus: it can reach the agent's object but does not own the
    // daemon's name.
    auto intruder = BusClient::connect(bus_->address());
    ASSERT_TRUE(intruder);
    struct Case {
        const char* member;
        bool with_device;
        bool with_number;
    };
    // The flags choose the arguments, so that each call is one the daemon could make and only the
    // sender is wrong.
    const Case cases[] = {{"RequestPinCode", true, false},
                          {"RequestPasskey", true, false},
                          {"RequestConfirmation", true, true},
                          {"Authorize", true, false},
                          {"Cancel", false, false},
                          {"Release", false, false}};
    for (const auto& c : cases) {
        auto call = addons::sim::MethodCall(registered->owner.c_str(), registered->path.c_str(),
                                            "org.bluez.Agent", c.member);
        const char* device = "/d";
        dbus_uint32_t number = 1;
        const char* uuid = "u";
        if (c.with_device) {
            dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
        }
        if (c.with_number) {
            dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
        }
        // Authorize takes a string after the device, which the two flags do not cover.
        if (std::string(c.member) == "Authorize") {
            dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &uuid, DBUS_TYPE_INVALID);
        }
        auto reply = intruder->call(call.get());
        EXPECT_EQ(reply.error_name, DBUS_ERROR_ACCESS_DENIED) << c.member;
        // The refusal carries a text of its own, which must not give away the passkey.
        EXPECT_EQ(addons::sim::ReplyString(reply.message.get()).find("1234"), std::string::npos);
    }
    // Allows a moment for output that should not come before checking that there is none.
    agent.read_for(100ms);
    EXPECT_EQ(agent.out(), "");
    EXPECT_EQ(agent.err(), "");
    EXPECT_TRUE(agent.running());  // the foreign Release ended nothing
    // The daemon itself is still answered.
    EXPECT_EQ(daemon_->call_agent("", "RequestPinCode", "o", {"/d"}).values,
              std::vector<std::string>{"s 1234"});
}

TEST_F(AgentTest, IgnoresAForgedNameOwnerChangedSignal) {
    StartDaemon();
    ChildProcess agent = StartAgent({"1234"});
    auto registered = daemon_->agent();
    ASSERT_TRUE(registered);
    auto forger = BusClient::connect(bus_->address());
    ASSERT_TRUE(forger);
    std::string forger_name = forger->unique_name();
    std::string daemon_name = registered->owner;  // any name will do for the old owner
    // Four signals: broadcast and addressed to the agent, each with an empty new owner, which
    // would end the agent if believed, and with the forger's name, which would make it the daemon.
    for (bool unicast : {false, true}) {
        for (const std::string& new_owner : {std::string(), forger_name}) {
            // Path, interface and member are those of the real signal. Only the sender differs, as
            // the bus fills in the forger's unique name.
            MessagePtr signal(dbus_message_new_signal("/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameOwnerChanged"));
            const char* name = "org.bluez";
            const char* old_owner = ":1.0";
            const char* owner = new_owner.c_str();
            dbus_message_append_args(signal.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                     &old_owner, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID);
            // A message with a destination is delivered whatever the match rules say, so it tests
            // the filter without the help of the agent's rule.
            if (unicast) dbus_message_set_destination(signal.get(), registered->owner.c_str());
            forger->send(signal.get());
        }
    }
    agent.read_for(700ms);  // more than one dispatch round of the agent
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.err(), "");
    // The forged new owner did not become the daemon either.
    auto call = addons::sim::MethodCall(registered->owner.c_str(), registered->path.c_str(),
                                        "org.bluez.Agent", "RequestPinCode");
    const char* device = "/d";
    dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID);
    EXPECT_EQ(forger->call(call.get()).error_name, DBUS_ERROR_ACCESS_DENIED);
    // The real daemon is still answered, so none of the signals changed the recorded owner.
    EXPECT_TRUE(daemon_->call_agent("", "Cancel").replied());
}

// ---- Pairing mode ---------------------------------------------------------------------------

TEST_F(AgentTest, PairsWithTheDeviceAndEndsOnTheReply) {
    StartDaemon();
    struct Case {
        std::string method;
        std::string answer;
        std::string passkey;  // the agent's
        std::string line;     // printed before the device path; empty: none
        bool paired;
    };
    const Case cases[] = {
        {"pin", "1234", "1234", "Pincode request for device ", true},
        {"passkey", "1234", "1234xyz", "Passkey request for device ", true},
        {"confirm", "123456", "0", "Confirmation request of 123456 for device ", true},
        {"none", "", "0", "", true},
        {"pin", "0000", "1234", "Pincode request for device ", false},  // wrong PIN
        {"passkey", "42", "41", "Passkey request for device ", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        char address[18];
        std::snprintf(address, sizeof address, "AA:BB:CC:DD:EE:%02X", index++);
        ASSERT_TRUE(daemon_->add_device("", address, c.method, c.answer).ok());
        ChildProcess agent = run_agent({c.passkey, address});
        // A refused pairing is the daemon's error reply: status 1 and the error after the rest.
        EXPECT_EQ(agent.wait_exit(kExit), c.paired ? 0 : 1) << c.method << " " << c.answer;
        EXPECT_EQ(agent.out(), c.line.empty() ? "" : c.line + DevicePath(address) + "\n");
        // The daemon releases the temporary agent before it answers; that does not end it.
        EXPECT_EQ(agent.err(), "Agent has been released\n" +
                                   (c.paired ? std::string()
                                             : std::string("Can't pair with ") + address +
                                                   ": org.bluez.Error.AuthenticationFailed: "
                                                   "Authentication Failed\n"));
        auto device = daemon_->device("", address);
        ASSERT_TRUE(device);
        EXPECT_EQ(device->paired, c.paired) << c.method << " " << c.answer;
    }
    EXPECT_EQ(daemon_->log().find("RegisterAgent"), std::string::npos);  // nor UnregisterAgent
}

// The daemon's refusal of the pairing is a failure of the program: its error on standard error,
// status 1 (where every other end of the pairing is status 0).
TEST_F(AgentTest, EndsOnAnErrorReplyToThePairingCallWithItsNameAndStatusOne) {
    StartDaemon();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "pin", "1234").ok());
    struct Case {
        std::vector<std::string> args;
        std::string daemon_line;
        std::string err;  // how standard error begins
    };
    const Case cases[] = {
        {{"1234", "AA:BB:CC:DD:EE:01"},  // not in range
         "ConnectionAttemptFailed",
         "Can't pair with AA:BB:CC:DD:EE:01: org.bluez.Error.ConnectionAttemptFailed: "},
        // The switch after the passkey is taken as the device address.
        {{"1234", "-r"}, "CreatePairedDevice -r agent", "Can't pair with -r: org.bluez.Error."},
        {{"-r", "1234", kDevice},
         "AuthenticationRejected",
         std::string("Can't pair with ") + kDevice + ": org.bluez.Error.AuthenticationRejected: "},
        // A wrong PIN.
        {{"4321", kDevice},
         "AuthenticationFailed",
         std::string("Can't pair with ") + kDevice + ": org.bluez.Error.AuthenticationFailed: "},
    };
    for (const auto& c : cases) {
        ChildProcess agent = run_agent(c.args);
        EXPECT_EQ(agent.wait_exit(kExit), 1) << c.daemon_line;
        EXPECT_TRUE(daemon_->wait_for_log(c.daemon_line)) << daemon_->log();
        // One line, after any "Agent has been released".
        std::string err = agent.err();
        const std::string released = "Agent has been released\n";
        while (err.rfind(released, 0) == 0) err.erase(0, released.size());
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << agent.err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << agent.err();
    }
    EXPECT_FALSE(daemon_->device("", kDevice)->paired);
}

TEST_F(AgentTest, KeepsPairingAfterARelease) {
    StartDaemon();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "pin", "1234", 1500).ok());
    ChildProcess agent = run_agent({"1234", kDevice});
    ASSERT_TRUE(daemon_->wait_for_log("pairing with " + std::string(kDevice)));
    EXPECT_TRUE(daemon_->call_agent("", "Release", "", {}, true).replied());
    EXPECT_TRUE(agent.wait_for_err("Agent has been released\n", 5s));
    agent.read_for(300ms);
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    EXPECT_EQ(agent.out(), "Pincode request for device " + DevicePath() + "\n");
    EXPECT_EQ(agent.err(), "Agent has been released\nAgent has been released\n");
    EXPECT_TRUE(daemon_->device("", kDevice)->paired);
}

TEST_F(AgentTest, EndsPairingOnSignalWithoutUnregistering) {
    StartDaemon();
    ASSERT_TRUE(daemon_->add_device("", kDevice, "pin", "1234", 3000).ok());
    ChildProcess agent = run_agent({"1234", kDevice});
    ASSERT_TRUE(daemon_->wait_for_log("pairing with " + std::string(kDevice)));
    WaitServing("", true);
    agent.send_signal(SIGINT);
    EXPECT_EQ(agent.wait_exit(kExit), 0);
    EXPECT_EQ(agent.err(), "");
    EXPECT_EQ(daemon_->log().find("UnregisterAgent"), std::string::npos);
}

// ---- The pairing call's time-out --------------------------------------------------------------

// A daemon that answers the adapter look-up but leaves the pairing call unanswered while it stays
// on the bus: the call's default time-out (25 s in libdbus) ends it with an error reply, which
// ends the program as the daemon's own error reply does.
using AgentPairingTimeout = AgentTest;

TEST_F(AgentPairingTimeout, EndsWhenThePairingCallTimesOut) {
    auto daemon = BusClient::connect(bus_->address());
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->request_name("org.bluez"));
    bool pairing_called = false;
    daemon->serve("/", [](DBusMessage* call) -> std::optional<MessagePtr> {
        MessagePtr reply(dbus_message_new_method_return(call));
        const char* path = "/org/bluez/1/hci0";
        dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
        return reply;
    });
    daemon->serve("/org/bluez/1/hci0", [&](DBusMessage*) -> std::optional<MessagePtr> {
        pairing_called = true;
        return MessagePtr();  // kept unanswered
    });
    ChildProcess agent = run_agent({"1234", kDevice});
    auto start = std::chrono::steady_clock::now();
    daemon->dispatch_until([&] { return !agent.running(); }, 40s);
    EXPECT_TRUE(pairing_called);
    // The time-out reaches the program as an error reply: a pairing that did not happen.
    EXPECT_EQ(agent.wait_exit(kExit), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 24s);
    EXPECT_LT(took, 35s);
    EXPECT_EQ(agent.err().rfind(std::string("Can't pair with ") + kDevice +
                                    ": org.freedesktop.DBus.Error.NoReply: ",
                                0),
              0u)
        << agent.err();
}

}  // namespace
