// The D-Bus policy installed with the plug-in: on a bus that includes it, only root reaches
// "org.bluez.Cert"; everything else of "org.bluez" stays as the rest of the configuration says.
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bus_client.h"
#include "cert_test_fixture.h"
#include "child_process.h"

namespace cert_test {
namespace {

using addons::testing::ChildProcess;

// Stands for a caller that is not root; CallAs uses the number as group id as well as user id.
constexpr uid_t kNobody = 65534;

// A bus that lets everyone call everyone, then applies the plug-in's policy file.
std::string bus_config() {
    return std::string(
               R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="org.bluez"/>
    <allow send_type="method_call"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
  <include>)") +
           CERT_POLICY_FILE + R"(</include>
</busconfig>
)";
}

struct Call {
    const char* interface;  // null: a call that names no interface
    const char* member;
};

class CertPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
        char dir[] = "/tmp/cert-policy-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/bus.conf") << bus_config();
        ChildProcess::Options options;
        options.argv = {CERT_DBUS_DAEMON, "--config-file=" + dir_ + "/bus.conf", "--print-address",
                        "--nofork", "--nopidfile"};
        auto bus = ChildProcess::start(options);
        ASSERT_TRUE(bus);
        bus_.emplace(std::move(*bus));
        ASSERT_TRUE(bus_->wait_for_out("\n", std::chrono::seconds(10))) << bus_->err();
        address_ = bus_->out().substr(0, bus_->out().find('\n'));
        // It logs every call it refuses: read all the time, so that it never blocks on its log.
        bus_->keep_reading();
        // The daemon's side: owns "org.bluez" and answers every call on "/".
        daemon_ = BusClient::connect(address_);
        ASSERT_TRUE(daemon_);
        ASSERT_TRUE(daemon_->request_name("org.bluez"));
        ASSERT_TRUE(daemon_->serve("/", [](DBusMessage* call) -> std::optional<addons::MessagePtr> {
            return addons::MessagePtr(dbus_message_new_method_return(call));
        }));
    }

    // The client goes before the bus it is connected to, and the file before its directory, since
    // rmdir removes only an empty one.
    void TearDown() override {
        daemon_.reset();
        bus_.reset();
        if (!dir_.empty()) {
            std::remove((dir_ + "/bus.conf").c_str());
            rmdir(dir_.c_str());
        }
    }

    // Makes each call from a process of its own running as `uid`; the error name each got, ""
    // for a method return.
    std::vector<std::string> CallAs(uid_t uid, const std::vector<Call>& calls) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        // The user id belongs to the whole process and root cannot be regained after setuid, so a
        // child makes the calls and the test itself stays root.
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // Groups and group id are changed first, because the process loses the right to change
            // them once setuid has dropped root. The exit codes 2, 3 and 4 tell the failing step;
            // the parent prints the raw wait status, so code 3 shows as 768.
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
            auto client = BusClient::connect(address_);
            if (!client) _exit(3);
            std::string out;
            for (const Call& c : calls) {
                auto message = addons::sim::MethodCall("org.bluez", "/", c.interface, c.member);
                BusClient::Reply reply = client->call(message.get());
                // A failure without an error name becomes "?", since an empty line would read as
                // success.
                out += reply.ok() ? "" : reply.error_name.empty() ? "?" : reply.error_name;
                out += "\n";
            }
            // The parent reads only after the child has ended, so the text has to fit in the
            // pipe's buffer. Four refusals of 40 bytes and one empty line make 161 bytes.
            ssize_t written = write(fds[1], out.data(), out.size());
            _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
        }
        // While the parent holds the write end open, the read loop below would never see the end
        // of the data.
        close(fds[1]);
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls instead of blocking, because the child waits for replies that this process sends
        // from daemon_ in the same loop.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            daemon_->dispatch_until([] { return false; }, std::chrono::milliseconds(20));
        }
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(fds[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        std::vector<std::string> errors;
        // Splits at newlines and keeps empty entries, which stand for successes: "\nX\n" gives ""
        // and "X".
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            errors.push_back(text.substr(start, end - start));
        }
        return errors;
    }

    std::string dir_;
    std::optional<ChildProcess> bus_;
    std::string address_;
    std::unique_ptr<BusClient> daemon_;
};

constexpr char kDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

TEST_F(CertPolicy, OnlyRootCallsTheCertificationInterface) {
    const std::vector<Call> calls = {
        {"org.bluez.Cert", "StartCertification"}, {"org.bluez.Cert", "StopCertification"},
        {"org.bluez.Cert", "TestNotification"},   {"org.bluez.Cert", "TestIndication"},
        {"org.bluez.Manager", "DefaultAdapter"},
    };
    // Root's run shows that the service answers all five calls, so the refusals below can only be
    // due to the caller's user.
    EXPECT_EQ(CallAs(0, calls), (std::vector<std::string>{"", "", "", "", ""}));
    EXPECT_EQ(CallAs(kNobody, calls),
              (std::vector<std::string>{kDenied, kDenied, kDenied, kDenied, ""}));
}

// D-Bus lets a caller leave the interface out and name just the member, which must not be a way
// round a rule about the interface.
TEST_F(CertPolicy, ACallNamingNoInterfaceIsRefusedToOthers) {
    EXPECT_EQ(CallAs(kNobody, {{nullptr, "StopCertification"}}), std::vector<std::string>{kDenied});
}

}  // namespace
}  // namespace cert_test
