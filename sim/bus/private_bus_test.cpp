// The harness itself: the bus must behave like the system bus where the tests rely on it.
#include "private_bus.h"

#include <gtest/gtest.h>

#include <chrono>

#include "bus_client.h"

namespace addons::sim {
namespace {

using namespace std::chrono_literals;

// Gives each test a bus of its own; a failed assertion in SetUp() keeps the test body from
// running.
class PrivateBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = PrivateBus::start();
        ASSERT_TRUE(bus_);
    }
    std::unique_ptr<PrivateBus> bus_;
};

TEST_F(PrivateBusTest, PointsTheSystemBusAddressAtItself) {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(bus_->address(), address);
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(bus_->address().rfind("unix:", 0), 0u);
}

TEST_F(PrivateBusTest, LetsAClientOwnOnlyTheDaemonName) {
    auto client = BusClient::connect(bus_->address());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->unique_name().rfind(":", 0), 0u);
    EXPECT_TRUE(client->request_name("org.bluez"));
    // The refusal comes from the bus, as no other client here competes for the name.
    EXPECT_FALSE(client->request_name("org.example.Other"));
}

TEST_F(PrivateBusTest, CarriesMethodCallsBetweenOrdinaryClients) {
    auto server = BusClient::connect(bus_->address());
    auto caller = BusClient::connect(bus_->address());
    ASSERT_TRUE(server && caller);
    ASSERT_TRUE(server->serve("/x", [](DBusMessage* call) -> std::optional<MessagePtr> {
        return MessagePtr(dbus_message_new_method_return(call));
    }));
    auto call = MethodCall(server->unique_name().c_str(), "/x", "org.example.X", "Ping");
    DBusPendingCall* raw = nullptr;
    // BusClient::call() would not do here: it dispatches only the caller, while the server in the
    // same thread also has to be dispatched to answer.
    ASSERT_TRUE(dbus_connection_send_with_reply(caller->get(), call.get(), &raw, -1));
    PendingCallPtr pending(raw);
    dbus_connection_flush(caller->get());
    // The condition is never true, so this runs for the full 200 ms unless the connection closes.
    server->dispatch_until([] { return false; }, 200ms);  // receives the call and answers it
    ASSERT_TRUE(caller->dispatch_until([&] { return dbus_pending_call_get_completed(raw); }, 5s));
    MessagePtr reply(dbus_pending_call_steal_reply(raw));
    EXPECT_EQ(dbus_message_get_type(reply.get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
}

TEST_F(PrivateBusTest, ClosesEveryConnectionWhenStopped) {
    auto client = BusClient::connect(bus_->address());
    ASSERT_TRUE(client);
    bus_->stop();
    // The client notices the closed socket only while it reads, hence the dispatching.
    EXPECT_TRUE(client->dispatch_until(
        [&] { return !dbus_connection_get_is_connected(client->get()); }, 5s));
}

TEST_F(PrivateBusTest, StaysResponsiveWhileItLogsMoreThanAPipeHolds) {
    // The bus refuses (and logs) every reply that nobody asked for: a few hundred such refusals
    // are far more than a pipe's 64 KiB, and nobody waits on the daemon meanwhile.
    auto sender = BusClient::connect(bus_->address());
    auto target = BusClient::connect(bus_->address());
    ASSERT_TRUE(sender && target);
    for (int i = 0; i < 1000; ++i) {
        MessagePtr reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
        ASSERT_TRUE(reply);
        dbus_message_set_destination(reply.get(), target->unique_name().c_str());
        dbus_message_set_reply_serial(reply.get(), static_cast<dbus_uint32_t>(1000 + i));
        dbus_message_set_no_reply(reply.get(), TRUE);
        sender->send(reply.get());
    }
    // A bus that blocked on its log would not answer this.
    auto ping = MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Peer", "Ping");
    EXPECT_TRUE(sender->call(ping.get(), 10s).ok());
    bus_->stop();
    EXPECT_GT(bus_->log().size(), 64u * 1024) << bus_->log().substr(0, 2000);
}

// A limit of many days (past 2^31 milliseconds) still lets the client look at its condition
// every few milliseconds; cut to a 32-bit long, it became a negative time-out, which libdbus
// takes as "wait for a message", and nothing came.
TEST_F(PrivateBusTest, ALimitOfManyDaysStillChecksTheConditionOften) {
    auto client = BusClient::connect(bus_->address());
    ASSERT_TRUE(client);
    const auto until = std::chrono::steady_clock::now() + 200ms;
    EXPECT_TRUE(client->dispatch_until([&] { return std::chrono::steady_clock::now() >= until; },
                                       std::chrono::hours(24 * 30)));
}

}  // namespace
}  // namespace addons::sim
