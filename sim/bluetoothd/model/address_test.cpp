/*
 * Runs canonical_address over a table of accepted and refused texts, and checks the node name
 * built from one canonical address.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace addons::bluetoothd {
namespace {

TEST(Address, AcceptsSixHexPairsAndWritesThemInUpperCase) {
    struct Case {
        const char* text;
        const char* canonical;  // null: not an address
    };
    // The refused rows fail at different checks: the short and long ones on length, the dashes at
    // index 2 and the "g" at index 1.
    const Case cases[] = {
        {"00:11:22:33:44:55", "00:11:22:33:44:55"},
        {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
        {"Aa:0b:C0:d1:E2:f3", "AA:0B:C0:D1:E2:F3"},
        {"", nullptr},
        {"00:11:22:33:44", nullptr},
        {"00:11:22:33:44:55:66", nullptr},
        {"00-11-22-33-44-55", nullptr},
        {"0g:11:22:33:44:55", nullptr},
        {"00:11:22:33:44:5", nullptr},
        {"-r", nullptr},
    };
    for (const auto& c : cases) {
        auto canonical = canonical_address(c.text);
        if (c.canonical) {
            // ASSERT ends the test on failure, since the next line dereferences the optional.
            ASSERT_TRUE(canonical) << c.text;
            EXPECT_EQ(*canonical, c.canonical);
        } else {
            EXPECT_FALSE(canonical) << c.text;
        }
    }
}

TEST(Address, NamesTheDeviceNodeAfterTheAddress) {
    EXPECT_EQ(device_node_name("AA:BB:CC:DD:EE:FF"), "dev_AA_BB_CC_DD_EE_FF");
}

}  // namespace
}  // namespace addons::bluetoothd
