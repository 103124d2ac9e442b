// The application's attributes: free handles, adding and removing, and remote reads and writes
// forwarded to the agent.
#include <string>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

using VexaAttributes = VexaTest;
using Clock = std::chrono::steady_clock;

TEST_F(VexaAttributes, FindAvailableAnswersWhatTheDaemonFinds) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    // The normal database takes 0x0001-0x0007 and 0x0010-0x0013; long UUIDs go to the top.
    struct Case {
        Bytes uuid;
        uint16_t count;
        uint32_t handle;
        const char* line;
    } cases[] = {
        {uuid16(0x180F), 3, 0x0008, "Found handle 0x8 for 3 items"},
        {uuid16(0x180F), 8, 0x0008, "Found handle 0x8 for 8 items"},
        {uuid16(0x180F), 9, 0x0014, "Found handle 0x14 for 9 items"},
        {sample_uuid128(), 3, 0xFFFD, "Found handle 0xFFFD for 3 items"},
        // More than the daemon can place: its 0 comes back as it is.
        {uuid16(0x180F), 0xFFFF, 0x0000, "Found handle 0x0 for 65535 items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        size_t mark = Mark();
        BusClient::Reply reply = app().call(find_available_call(path(), c.uuid, c.count).get());
        EXPECT_EQ(reply_number(reply), c.handle) << reply.error_name;
        EXPECT_EQ(std::string(dbus_message_get_signature(reply.message.get())), "q");
        EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_find_available", c.line))) << LogSince(mark);
    }
}

TEST_F(VexaAttributes, AddsAttributesOfBothUuidSizesAndAnyRequirement) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    size_t mark = Mark();
    ASSERT_NO_FATAL_FAILURE(AddAttribute(0x0200, uuid16(0x2A00), {0x61, 0x62}, false, 3, 3));
    ASSERT_NO_FATAL_FAILURE(AddAttribute(0x0201, sample_uuid128(), {}, true, 1, 2));
    EXPECT_TRUE(LoggedSince(mark, " at handle 0x200")) << LogSince(mark);
    EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_add_attribute", "Added attribute 0x")));
    EXPECT_EQ(CountSince(mark, debug_line("vexa_add_attribute", "Registering callbacks")), 1u);

    auto forbidden = Attribute(0x0200);
    ASSERT_TRUE(forbidden);
    EXPECT_EQ(forbidden->type, "0x2A00");
    EXPECT_EQ(forbidden->read_req, 3);
    EXPECT_EQ(forbidden->write_req, 3);
    EXPECT_EQ(forbidden->value, (Bytes{0x61, 0x62}));
    EXPECT_EQ(forbidden->read_cb, "");
    EXPECT_EQ(forbidden->write_cb, "");

    auto served = Attribute(0x0201);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->type, kSampleUuid128Text);
    EXPECT_EQ(served->read_req, 1);
    EXPECT_EQ(served->write_req, 2);
    EXPECT_TRUE(served->value.empty());
    EXPECT_NE(served->read_cb, "");
    EXPECT_NE(served->write_cb, "");
    EXPECT_NE(served->cb_data, 0u);

    // The daemon refuses a forbidden read before any callback could run.
    AddDevice("", kPeer, "bredr");
    EXPECT_EQ(gatt().read("", kPeer, 0x0200).error, 0x02);
    EXPECT_EQ(gatt().write("", kPeer, 0x0200, {1}).error, 0x03);
}

TEST_F(VexaAttributes, AttributesWithoutCallbacksNeverReachTheAgent) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    AddDevice("", kPeer, "bredr");
    // The daemon answers for this attribute from its own database: first the value it was added
    // with, then, after the write, the two bytes the peer wrote.
    SimGatt::AttResult read = gatt().read("", kPeer, kPlain);
    EXPECT_TRUE(read.ok()) << read.control_error << " " << int(read.error);
    EXPECT_EQ(read.value, (Bytes{0x70}));
    EXPECT_TRUE(gatt().write("", kPeer, kPlain, {0x71, 0x72}).ok());
    EXPECT_EQ(gatt().read("", kPeer, kPlain).value, (Bytes{0x71, 0x72}));
    EXPECT_TRUE(gatt().read("", kPeer, kService).ok());

    // Then one read of the served value: the only agent call there is.
    app().set_read_reply({0x01}, 0);
    EXPECT_TRUE(gatt().read("", kPeer, kValue).ok());
    // Takes the calls of every kind, not just ReadCB, so a stray call caused by the accesses above
    // would also break the count of one.
    auto calls = app().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "ReadCB");
    EXPECT_EQ(calls[0].handle, kValue);
}

// The agent's reply carries a value and a status, and the two are handled apart: the status
// becomes the ATT result while the value goes into the database. With {0x09} and 0x81 the peer
// sees error 0x81, yet the attribute now holds 0x09.
TEST_F(VexaAttributes, ReadCallbackStoresTheAgentsValueWhateverTheStatus) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true, {0x00}));
    const std::string device = AddDevice("", kPeer, "bredr");
    struct Case {
        Bytes value;
        uint8_t status;
    } cases[] = {
        {{0x01, 0x02, 0x03}, 0x00},
        {{0x09}, 0x81},
        {{}, 0x00},
        {{0xAA, 0xBB}, 0xFE},
    };
    // Counts the agent calls expected so far; calls pile up over the cases, so each read must add
    // exactly one.
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status));
        app().set_read_reply(c.value, c.status);
        SimGatt::AttResult read = gatt().read("", kPeer, kValue);
        ASSERT_TRUE(read.control_error.empty()) << read.control_error;
        EXPECT_EQ(read.error, c.status);
        // An ATT error response carries no value, so what the peer received is compared only on
        // success. The stored value is checked for every status.
        if (c.status == 0) {
            EXPECT_EQ(read.value, c.value);
        }
        auto stored = Attribute(kValue);
        ASSERT_TRUE(stored);
        // The third case matters here: an empty value with status 0 must replace the 0x09 left by
        // the case before, not be taken as nothing to store.
        EXPECT_EQ(stored->value, c.value);
        auto calls = app().calls("ReadCB");
        ASSERT_EQ(calls.size(), ++n);
        EXPECT_EQ(calls.back().device, device);
        EXPECT_EQ(calls.back().handle, kValue);
    }
}

TEST_F(VexaAttributes, EveryBlobReadAsksTheAgent) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    AddDevice("", kPeer, "bredr");
    Bytes long_value(30);
    // Every byte differs from the others, so a part that is repeated, dropped or taken from the
    // wrong offset shows up in the comparison.
    for (size_t i = 0; i < long_value.size(); ++i) long_value[i] = static_cast<uint8_t>(i);
    app().set_read_reply(long_value, 0);
    SimGatt::AttResult read = gatt().read_long("", kPeer, kValue);
    EXPECT_TRUE(read.ok()) << read.control_error << " " << int(read.error);
    EXPECT_EQ(read.value, long_value);
    // The 30 bytes take two requests, a read and a blob read for the rest. Each one calls the
    // agent, which returns the whole value both times; an agent whose value changes between them
    // could therefore give the peer a mixed result.
    EXPECT_EQ(app().calls("ReadCB").size(), 2u);
}

// The agent's status decides only what the peer is told. The write of {0x07} is answered with
// 0x82, but 0x07 stays in the database, so an application that refuses a write must not expect the
// old value back.
TEST_F(VexaAttributes, WriteCallbackGetsTheStoredValueAndDecides) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    const std::string device = AddDevice("", kPeer, "bredr");
    struct Case {
        Bytes value;
        uint8_t status;
    } cases[] = {
        {{0x05, 0x06}, 0x00},
        {{0x07}, 0x82},
        {{}, 0x00},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << int(c.status));
        app().set_write_status(c.status);
        SimGatt::AttResult write = gatt().write("", kPeer, kValue, c.value);
        ASSERT_TRUE(write.control_error.empty()) << write.control_error;
        EXPECT_EQ(write.error, c.status);
        auto calls = app().calls("WriteCB");
        ASSERT_EQ(calls.size(), ++n);
        EXPECT_EQ(calls.back().device, device);
        EXPECT_EQ(calls.back().handle, kValue);
        // The empty write must reach the agent too, as a call with an empty value and not as no
        // call.
        EXPECT_EQ(calls.back().value, c.value);
        // The daemon stored the value before the callback, and the plug-in leaves it so.
        auto stored = Attribute(kValue);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->value, c.value);
    }
    EXPECT_TRUE(app().calls("ReadCB").empty());
}

TEST_F(VexaAttributes, AgentFailuresBecomeTheFirstApplicationError) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true, {0x44}));
    AddDevice("", kPeer, "bredr");
    struct Case {
        TestApplication::Answer answer;
        const char* read_line;
        const char* write_line;
    } cases[] = {
        {TestApplication::Answer::kError, "Service read callback failed: the application refused",
         "Service write callback failed: the application refused"},
        {TestApplication::Answer::kWrongShape, "Invalid arguments", "Invalid arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read_line);
        app().set_answer(c.answer);
        size_t mark = Mark();
        EXPECT_EQ(gatt().read("", kPeer, kValue).error, 0x80);
        EXPECT_TRUE(LoggedSince(mark, error_line("vexa_attrib_readcb", c.read_line)))
            << LogSince(mark);
        EXPECT_EQ(Attribute(kValue)->value, (Bytes{0x44}));
        mark = Mark();
        EXPECT_EQ(gatt().write("", kPeer, kValue, {0x45}).error, 0x80);
        EXPECT_TRUE(LoggedSince(mark, error_line("vexa_attrib_writecb", c.write_line)))
            << LogSince(mark);
        // Put the value back for the next case (the failed write stored 0x45).
        app().set_answer(TestApplication::Answer::kReply);
        app().set_read_reply({0x44}, 0);
        ASSERT_TRUE(gatt().read("", kPeer, kValue).ok());
    }

    // An application gone from the bus: the call fails at once, the same way.
    app_.reset();
    size_t mark = Mark();
    EXPECT_EQ(gatt().read("", kPeer, kValue).error, 0x80);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_readcb", "Service read callback failed: ")))
        << LogSince(mark);
    EXPECT_EQ(Attribute(kValue)->value, (Bytes{0x44}));
}

TEST_F(VexaAttributes, AnAgentThatNeverAnswersFailsTheAccessAfterFiveSeconds) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true, {0x44}));
    AddDevice("", kPeer, "bredr");
    app().set_answer(TestApplication::Answer::kSilence);

    size_t mark = Mark();
    auto started = Clock::now();
    SimGatt::AttResult read = gatt().read("", kPeer, kValue);
    auto waited = Clock::now() - started;
    ASSERT_TRUE(read.control_error.empty()) << read.control_error;
    EXPECT_EQ(read.error, 0x80);
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 15s);
    EXPECT_EQ(Attribute(kValue)->value, (Bytes{0x44}));
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_readcb", "Service read callback failed: ")))
        << LogSince(mark);

    mark = Mark();
    started = Clock::now();
    SimGatt::AttResult write = gatt().write("", kPeer, kValue, {0x45});
    waited = Clock::now() - started;
    EXPECT_EQ(write.error, 0x80);
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 15s);
    EXPECT_TRUE(
        LoggedSince(mark, error_line("vexa_attrib_writecb", "Service write callback failed: ")))
        << LogSince(mark);
    EXPECT_EQ(app().calls("ReadCB").size(), 1u);
    EXPECT_EQ(app().calls("WriteCB").size(), 1u);
}

TEST_F(VexaAttributes, RemovesAttributesAndAnswersSuccessForUnknownOnes) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(false));
    size_t mark = Mark();
    BusClient::Reply removed = app().call(remove_attribute_call(path(), kPlain).get());
    EXPECT_TRUE(empty_return(removed)) << removed.error_name;
    EXPECT_FALSE(Attribute(kPlain));
    EXPECT_TRUE(LoggedSince(mark, debug_line("vexa_remove_attribute", "removing attribute 260")));
    EXPECT_EQ(CountSince(mark, "failed deleting"), 0u);

    for (uint16_t handle : {uint16_t{0x1234}, uint16_t{0}}) {
        mark = Mark();
        BusClient::Reply unknown = app().call(remove_attribute_call(path(), handle).get());
        EXPECT_TRUE(empty_return(unknown)) << unknown.error_name;
        EXPECT_TRUE(LoggedSince(
            mark, error_line("vexa_remove_attribute",
                             "failed deleting attribute handle " + std::to_string(handle))))
            << LogSince(mark);
    }
    EXPECT_TRUE(Attribute(kValue));
}

}  // namespace
}  // namespace vexa_test
