// SDP records for the application's services, and attribute cache invalidation.
#include <string>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

using VexaSdp = VexaTest;

TEST_F(VexaSdp, RegistersAndFreesRecordsOfPrimaryServices) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
    size_t mark = Mark();
    BusClient::Reply reply = app().call(register_sdp_call(path(), kService, "Battery").get());
    auto record = reply_number(reply);
    ASSERT_TRUE(record) << reply.error_name;
    EXPECT_EQ(*record, 0x10000u);
    EXPECT_EQ(std::string(dbus_message_get_signature(reply.message.get())), "u");
    EXPECT_TRUE(LoggedSince(
        mark,
        debug_line("vexa_register_sdp", "ATT SDP record (0x10000): Handle 0x100, name Battery")))
        << LogSince(mark);
    auto server = gatt().server();
    ASSERT_TRUE(server);
    ASSERT_EQ(server->sdp.size(), 1u);
    EXPECT_EQ(server->sdp[0].record, 0x10000u);
    EXPECT_EQ(server->sdp[0].service, kService);
    EXPECT_EQ(server->sdp[0].name, "Battery");

    mark = Mark();
    BusClient::Reply freed = app().call(unregister_sdp_call(path(), *record).get());
    EXPECT_TRUE(empty_return(freed)) << freed.error_name;
    EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_unregister_sdp", "free SDP handle 65536")));
    server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->sdp.empty());

    // A record that is not there, 0 included, is handed to the daemon and answered all the same.
    for (uint32_t unknown : {0x10000u, 0u}) {
        mark = Mark();
        BusClient::Reply again = app().call(unregister_sdp_call(path(), unknown).get());
        EXPECT_TRUE(empty_return(again)) << again.error_name;
        EXPECT_TRUE(LoggedSince(
            mark, debug_line("vexa_unregister_sdp", "free SDP handle " + std::to_string(unknown))));
    }
}

TEST_F(VexaSdp, ARecordTheDaemonCannotMakeIsAnsweredWithZero) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
    // A characteristic value and a free handle are no primary service.
    for (uint16_t handle : {kValue, uint16_t{0x0900}}) {
        SCOPED_TRACE(handle);
        size_t mark = Mark();
        BusClient::Reply reply =
            app().call(register_sdp_call(path(), handle, "Not a service").get());
        EXPECT_EQ(reply_number(reply), 0u) << reply.error_name;
        EXPECT_TRUE(LoggedSince(mark, error_line("vexa_register_sdp", "attrib_create_sdp failed")))
            << LogSince(mark);
        char line[96];
        std::snprintf(line, sizeof line, "ATT SDP record (0x0): Handle 0x%X, name Not a service",
                      handle);
        EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_register_sdp", line))) << LogSince(mark);
    }
    auto server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->sdp.empty());
}

TEST_F(VexaSdp, InvalidateCacheLogsItsEntryThenPassesTheGate) {
    ASSERT_NO_FATAL_FAILURE(Start());
    size_t mark = Mark();
    BusClient::Reply early = app().call(invalidate_cache_call(path()).get());
    EXPECT_EQ(early.error_name, "org.bluez.Error.NotReady");
    ASSERT_TRUE(LoggedSince(mark, error_line("vexa_invalidate_cache", "Not registered")));
    const std::string log = LogSince(mark);
    const size_t entry = log.find(debug_line("vexa_invalidate_cache", "") + "\n");
    ASSERT_NE(entry, std::string::npos) << log;
    EXPECT_LT(entry, log.find(error_line("vexa_invalidate_cache", "Not registered")));
    auto server = gatt().server();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->invalidations, 0u);

    BusClient::Reply reply = app().call(register_call(path(), kAgentPath).get());
    ASSERT_TRUE(empty_return(reply));
    for (unsigned n = 1; n <= 2; ++n) {
        BusClient::Reply done = app().call(invalidate_cache_call(path()).get());
        EXPECT_TRUE(empty_return(done)) << done.error_name;
        server = gatt().server();
        ASSERT_TRUE(server);
        EXPECT_EQ(server->invalidations, n);
    }
}

}  // namespace
}  // namespace vexa_test
