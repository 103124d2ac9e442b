// The helpers of the D-Bus fuzz targets: arguments that fit the signature asked for, whatever the
// input, and the in-process connection pair delivering a message and bringing back its replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbus_peer_pair.h"
#include "fuzz_dbus_arguments.h"
#include "fuzz_input.h"

namespace {

using addons::MessagePtr;
using addons::testing::DbusPeerPair;
using addons::testing::FuzzInput;
using addons::testing::FuzzWords;

// No destination is set, since no bus routes the call. The interface is the one echo() matches on,
// so only the path and the member decide whether a call is answered.
MessagePtr new_call(const char* path, const char* member) {
    return MessagePtr(dbus_message_new_method_call(nullptr, path, "org.example.Test", member));
}

// The four inputs cover an empty one, where every read gives zero, and one of 4096 bytes of 4,
// where each array asks for 4 % 5 = 4 elements. With that one the deeply nested array would grow
// fourfold per level if the value budget did not stop it. The signature must match even when
// arrays stay empty, because an array carries its element type without elements.
TEST(FuzzDbusArguments, FillTheSignatureWhateverTheInput) {
    const std::vector<std::string> signatures = {
        "", "s", "ou", "a{sv}", "aai", "(sa(yv))", "vvv", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaai", "g"};
    const std::vector<std::vector<uint8_t>> inputs = {{},
                                                      {0xff, 0xff, 0xff, 0xff},
                                                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                                      std::vector<uint8_t>(4096, 0x04)};
    const FuzzWords words{{"word"}, {"/a/path"}};
    for (const auto& signature : signatures) {
        for (const auto& bytes : inputs) {
            FuzzInput input(bytes.data(), bytes.size());
            MessagePtr message = new_call("/", "M");
            ASSERT_TRUE(
                addons::testing::append_fuzz_arguments(message.get(), signature, input, words))
                << signature;
            EXPECT_STREQ(dbus_message_get_signature(message.get()), signature.c_str());
        }
    }
}

// A first byte of 0 selects the text branch: {0, 2, 'h', 's'} reads "hs", refused for its
// descriptor, and "a{s" is refused as malformed. {1} picks from the list, at index (1 / 4) % 1 =
// 0. The entry "usual" is no valid signature itself, which shows that listed entries are returned
// unchecked. {0} reads a text of length zero, and the empty signature is valid.
TEST(FuzzDbusArguments, SignaturesAreValidAndCarryNoDescriptors) {
    const std::vector<std::vector<uint8_t>> inputs = {
        {0, 2, 'h', 's'}, {0, 3, 'a', '{', 's'}, {0, 2, 'a', 'y'}, {1}, {0}};
    const std::vector<std::string> expected = {"", "", "ay", "usual", ""};
    for (size_t i = 0; i < inputs.size(); ++i) {
        FuzzInput input(inputs[i].data(), inputs[i].size());
        EXPECT_EQ(addons::testing::fuzz_signature(input, {"usual"}), expected[i]) << i;
    }
}

// Answers "Echo" with its own arguments; leaves everything else to libdbus.
DBusHandlerResult echo(DBusConnection* connection, DBusMessage* message, void*) {
    if (!dbus_message_is_method_call(message, "org.example.Test", "Echo")) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // The method return takes its reply serial and its destination from the call, which is what
    // the tests below look at.
    MessagePtr answer(dbus_message_new_method_return(message));
    DBusMessageIter from, to;
    dbus_message_iter_init_append(answer.get(), &to);
    const char* text = nullptr;
    // The init call is false for a message without arguments; the answer then goes out empty.
    if (dbus_message_iter_init(message, &from) &&
        dbus_message_iter_get_arg_type(&from) == DBUS_TYPE_STRING) {
        // The text still belongs to the incoming message; appending copies it into the answer.
        dbus_message_iter_get_basic(&from, &text);
        dbus_message_iter_append_basic(&to, DBUS_TYPE_STRING, &text);
    }
    // The connection takes its own reference to the answer, so releasing ours on return does not
    // cut the sending short.
    dbus_connection_send(connection, answer.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
}

class DbusPeerPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        pair_ = DbusPeerPair::open();
        ASSERT_TRUE(pair_);
        static const DBusObjectPathVTable table = {nullptr, echo,    nullptr,
                                                   nullptr, nullptr, nullptr};
        ASSERT_TRUE(dbus_connection_register_object_path(pair_->served(), "/t", &table, nullptr));
    }

    std::vector<MessagePtr> exchange(DBusMessage* message) {
        bool complete = false;
        // Each round dispatches without waiting, because sender and served side share this thread.
        // The check on `complete` tells an empty list of replies from an exchange that timed out.
        auto replies = pair_->exchange(
            message, [&] { dbus_connection_read_write_dispatch(pair_->served(), 0); }, &complete);
        EXPECT_TRUE(complete);
        return replies;
    }

    std::unique_ptr<DbusPeerPair> pair_;
};

TEST_F(DbusPeerPairTest, BringsBackTheHandlersReplyWithTheSenderKept) {
    MessagePtr call = new_call("/t", "Echo");
    // A bus daemon would fill in the sender; here the test sets it, and the answer's destination
    // proves that it arrived unchanged.
    ASSERT_TRUE(dbus_message_set_sender(call.get(), ":1.42"));
    const char* text = "hello";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    auto replies = exchange(call.get());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(dbus_message_get_type(replies[0].get()), DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // The serial is assigned when the message is sent, so it can be read from `call` only after
    // the exchange.
    EXPECT_EQ(dbus_message_get_reply_serial(replies[0].get()), dbus_message_get_serial(call.get()));
    EXPECT_STREQ(dbus_message_get_destination(replies[0].get()), ":1.42");
}

// echo() leaves both messages unhandled. libdbus then answers a method call with UnknownMethod,
// but a signal gets no reply at all, so the second exchange must close with nothing received.
TEST_F(DbusPeerPairTest, BringsBackLibdbusErrorForAnUnhandledCallAndNothingForASignal) {
    MessagePtr call = new_call("/t", "Nothing");
    auto replies = exchange(call.get());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(dbus_message_is_error(replies[0].get(), DBUS_ERROR_UNKNOWN_METHOD));

    MessagePtr signal(dbus_message_new_signal("/t", "org.example.Test", "Happened"));
    EXPECT_TRUE(exchange(signal.get()).empty());
}

}  // namespace
