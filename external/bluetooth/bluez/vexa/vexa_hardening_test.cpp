// Who may use "org.bluez.vexa": once an application has registered, only that application; and
// on the bus, only root, with only the daemon owning "org.bluez".
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

using addons::testing::ChildProcess;
using VexaHardening = VexaTest;

TEST_F(VexaHardening, OnlyTheRegisteredApplicationIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered(
        {"--adapter", "hci0,00:11:22:33:44:55", "--adapter", "hci1,00:11:22:33:44:66"}));
    ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
    AddDevice("", kPeer, "le-public");
    ASSERT_TRUE(gatt().set_client_config("", kPeer, kCcc, 0x0003).ok());
    BusClient::Reply record = app().call(register_sdp_call(path(), kService, "Battery").get());
    ASSERT_EQ(reply_number(record), 0x10000u);
    ASSERT_TRUE(gatt().clear_deliveries().ok());
    const auto before = gatt().attributes();
    const size_t agent_calls = app().calls().size();

    auto stranger = Stranger();
    ASSERT_TRUE(stranger);
    const std::string who = stranger->unique_name();
    for (const char* adapter : {"hci0", "hci1"}) {
        for (const auto& method : gated_methods()) {
            SCOPED_TRACE(std::string(adapter) + " " + method.function);
            size_t mark = Mark();
            BusClient::Reply reply = stranger->call(method.build(adapter_path(adapter)).get());
            EXPECT_EQ(reply.error_name, "org.bluez.Error.NotAuthorized");
            EXPECT_EQ(reply.error_message, "Not authorized");
            EXPECT_TRUE(LoggedSince(
                mark, error_line(method.function,
                                 "Not authorized: " + who + " is not the registered application")))
                << LogSince(mark);
        }
    }

    // Nothing changed on either adapter.
    auto after = gatt().attributes();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].handle, before[i].handle);
    EXPECT_TRUE(gatt().deliveries().empty());
    for (const char* adapter : {"hci0", "hci1"}) {
        auto server = gatt().server(adapter);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->invalidations, 0u);
    }
    auto server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->sdp.size(), 1u);
    EXPECT_EQ(app().calls().size(), agent_calls);

    // The application itself still is answered, on either adapter.
    BusClient::Reply own = app().call(invalidate_cache_call(path()).get());
    EXPECT_TRUE(empty_return(own)) << own.error_name;
    BusClient::Reply other =
        app().call(find_available_call(adapter_path("hci1"), uuid16(0x180F), 1).get());
    EXPECT_EQ(reply_number(other), 0x0008u) << other.error_name;
}

// The test bus includes the plug-in's policy file: it binds users other than root. The tests run
// as root, so an unprivileged caller is made with setpriv.
class VexaBusPolicy : public VexaTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/dbus-send", X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv and dbus-send";
        }
        VexaTest::SetUp();
    }

    // dbus-send's outcome as `uid` (0: as root): its standard error, empty on success.
    std::string Send(unsigned uid, std::vector<std::string> arguments) {
        std::vector<std::string> argv;
        if (uid != 0) {
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                    "--regid=" + std::to_string(uid), "--clear-groups"};
        }
        argv.push_back("/usr/bin/dbus-send");
        argv.push_back("--system");
        argv.push_back("--print-reply");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto child = ChildProcess::start(argv);
        EXPECT_TRUE(child);
        if (!child) return "not started";
        auto status = child->wait_exit(10s);
        EXPECT_TRUE(status.has_value());
        return child->err();
    }
};

constexpr unsigned kNobody = 65534;

TEST_F(VexaBusPolicy, OnlyRootCallsThePluginsInterface) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<std::string> call = {"--dest=org.bluez", path(),
                                           "org.bluez.vexa.InvalidateCache"};
    size_t mark = Mark();
    std::string refused = Send(kNobody, call);
    EXPECT_NE(refused.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << refused;
    daemon().process().read_for(200ms);
    EXPECT_EQ(CountSince(mark, "vexa_invalidate_cache()"), 0u) << LogSince(mark);

    // Root reaches the plug-in (and its gate).
    std::string allowed = Send(0, call);
    EXPECT_NE(allowed.find("org.bluez.Error.NotReady"), std::string::npos) << allowed;
    EXPECT_TRUE(LoggedSince(mark, error_line("vexa_invalidate_cache", "Not registered")));
    // The daemon's other interfaces stay open to everyone.
    std::string manager =
        Send(kNobody, {"--dest=org.bluez", "/", "org.bluez.Manager.ListAdapters"});
    EXPECT_EQ(manager, "");
}

TEST_F(VexaBusPolicy, OnlyRootOwnsTheDaemonsName) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // Root already owns it; an unprivileged process may not even queue for it.
    std::string refused =
        Send(kNobody, {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                       "org.freedesktop.DBus.RequestName", "string:org.bluez", "uint32:0"});
    EXPECT_NE(refused.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << refused;
}

}  // namespace
}  // namespace vexa_test
