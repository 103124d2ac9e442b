/*
 * Checks the text conversion from both ends: accepted texts are built into a message and read
 * back, and unsuitable ones must yield null with an error. No bus connection is needed, since the
 * messages are only built and inspected, never sent.
 */
#include "agent_call.h"

#include <gtest/gtest.h>

namespace addons::bluetoothd {
namespace {

const AgentRef kAgent{":1.7", "/org/bluez/agent_1", "DisplayYesNo"};

TEST(AgentCall, BuildsCallsFromTextsAndReadsThemBack) {
    struct Case {
        std::string signature;
        std::vector<std::string> texts;
        std::vector<std::string> described;
    };
    // The numbers sit on the edges of their types, such as 255 for y and -32768 for n, so a limit
    // that is off by one or a lossy cast shows up in the text read back.
    const Case cases[] = {
        {"", {}, {}},
        {"o",
         {"/org/bluez/1/hci0/dev_00_11_22_33_44_55"},
         {"o /org/bluez/1/hci0/dev_00_11_22_33_44_55"}},
        {"ou", {"/d", "4294967295"}, {"o /d", "u 4294967295"}},
        {"os",
         {"/d", "0000110a-0000-1000-8000-00805f9b34fb"},
         {"o /d", "s 0000110a-0000-1000-8000-00805f9b34fb"}},
        {"bynqixtg",
         {"true", "255", "-32768", "65535", "-2147483648", "-9223372036854775808",
          "18446744073709551615", "a{sv}"},
         {"b true", "y 255", "n -32768", "q 65535", "i -2147483648", "x -9223372036854775808",
          "t 18446744073709551615", "g a{sv}"}},
    };
    for (const auto& c : cases) {
        std::string error;
        auto call = build_agent_call(kAgent, "RequestPinCode", c.signature, c.texts, &error);
        // A fatal check, because the lines below read from the message.
        ASSERT_TRUE(call) << c.signature << ": " << error;
        EXPECT_STREQ(dbus_message_get_destination(call.get()), ":1.7");
        EXPECT_STREQ(dbus_message_get_path(call.get()), "/org/bluez/agent_1");
        EXPECT_STREQ(dbus_message_get_interface(call.get()), "org.bluez.Agent");
        EXPECT_EQ(dbus_message_get_signature(call.get()), c.signature);
        EXPECT_EQ(describe_arguments(call.get()), c.described);
    }
}

TEST(AgentCall, RefusesTextsThatDoNotFitTheSignature) {
    struct Case {
        std::string member;
        std::string signature;
        std::vector<std::string> texts;
    };
    // Several numbers lie just outside their range: 4294967296 for u, 256 for y, 32768 for n. "X"
    // is a valid member name, so those rows fail on the signature or the text. The d and h rows
    // have the right argument count, which leaves the type as the reason for refusal.
    const Case cases[] = {
        {"RequestPinCode", "o", {}},     // too few
        {"RequestPinCode", "", {"/d"}},  // too many
        {"RequestPinCode", "o", {"not a path"}},
        {"RequestPasskey", "u", {"-1"}},
        {"RequestPasskey", "u", {"4294967296"}},
        {"RequestPasskey", "u", {"12abc"}},
        {"RequestPasskey", "u", {""}},
        {"X", "y", {"256"}},
        {"X", "n", {"32768"}},
        {"X", "b", {"yes"}},
        {"X", "as", {"x"}},  // containers cannot be given as text
        {"X", "d", {"1.5"}},
        {"X", "h", {"0"}},
        {"X", "(", {}},        // no signature
        {"X", "s", {"\xff"}},  // no UTF-8
        {"Bad member", "", {}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(build_agent_call(kAgent, c.member, c.signature, c.texts, &error))
            << c.member << " " << c.signature;
        // Callers show this text, so each refusal has to fill it in, whichever check stopped the
        // call.
        EXPECT_NE(error, "");
    }
}

TEST(AgentCall, KnowsTheDaemonsCapabilities) {
    for (const char* known : {"", "DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput",
                              "KeyboardDisplay"}) {
        EXPECT_TRUE(is_known_capability(known)) << known;
    }
    // Differs from an accepted name in case only, which pins down the exact comparison.
    EXPECT_FALSE(is_known_capability("displayyesno"));
    EXPECT_FALSE(is_known_capability("Bogus"));
}

}  // namespace
}  // namespace addons::bluetoothd
