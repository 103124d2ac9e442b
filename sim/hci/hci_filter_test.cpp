// The kernel's raw-socket filter, packet by packet.
#include "hci_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace hci_sim {
namespace {

// Checks the filter's verdict on single packets, and how a socket option record is merged into a
// filter and read back. Both tests share a narrow filter that admits event packets only, and of
// those Command Complete, Command Status and LE Meta. The verdicts run through one table in which
// each case brings its own filter, while the record test overwrites a single filter in two steps.
Filter narrowed(uint16_t opcode) {
    Filter filter;
    filter.type_mask = 1u << 4;
    filter.event_mask[0] = (1u << 0x0E) | (1u << 0x0F);
    // 0x3E is bit 62 of the event mask, which is bit 30 of the second word.
    filter.event_mask[1] = 1u << (0x3E - 32);
    filter.opcode = opcode;
    return filter;
}

struct Case {
    const char* name;
    Filter filter;
    std::vector<uint8_t> packet;
    bool delivered;
};

TEST(HciFilter, DeliversAsTheKernelFiltersRawSockets) {
    Filter all_types;
    // The event mask stays zero. ACL data passes all the same, because only event packets are
    // checked against it.
    all_types.type_mask = 0xFFFFFFFF;
    // Codes fold to six bits: 0x4E & 63 is 0x0E, so that packet is treated as a Command Complete,
    // opcode check included. The opcode sits at offset 4 in a Complete but at offset 5 in a
    // Status, where the status byte comes first.
    const Case cases[] = {
        {"a new socket lets nothing through",
         Filter{},
         {0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00},
         false},
        {"complete for the opcode",
         narrowed(0x1001),
         {0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00},
         true},
        {"complete for another opcode",
         narrowed(0x1001),
         {0x04, 0x0E, 0x04, 0x01, 0x02, 0x10, 0x00},
         false},
        {"complete too short for the opcode",
         narrowed(0x1001),
         {0x04, 0x0E, 0x02, 0x01, 0x01},
         false},
        {"complete, no opcode filter",
         narrowed(0),
         {0x04, 0x0E, 0x04, 0x01, 0x02, 0x10, 0x00},
         true},
        {"status for the opcode",
         narrowed(0x1001),
         {0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0x10},
         true},
        {"status for another opcode",
         narrowed(0x1001),
         {0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0x11},
         false},
        {"LE meta is not opcode-matched", narrowed(0x1001), {0x04, 0x3E, 0x01, 0x03}, true},
        {"event outside the mask",
         narrowed(0x1001),
         {0x04, 0x05, 0x04, 0x00, 0x40, 0x00, 0x13},
         false},
        {"event code above 63 folds",
         narrowed(0x1001),
         {0x04, 0x4E, 0x04, 0x01, 0x01, 0x10, 0x00},
         true},
        {"ACL data outside the type mask", narrowed(0), {0x02, 0x40, 0x00, 0x00, 0x00}, false},
        {"ACL data in the type mask", all_types, {0x02, 0x40, 0x00, 0x00, 0x00}, true},
        {"an event without its code", all_types, {0x04}, false},
        {"nothing", all_types, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(delivers(c.filter, c.packet.data(), c.packet.size()), c.delivered);
    }
}

TEST(HciFilter, ASetOfPartOfTheRecordKeepsTheRest) {
    Filter filter = narrowed(0x1001);
    const uint8_t only_type[4] = {0xFF, 0, 0, 0};
    // Four bytes reach only the type mask, so the event mask and the opcode must survive.
    filter.update_from_record(only_type, sizeof(only_type));
    EXPECT_EQ(filter.type_mask, 0xFFu);
    EXPECT_EQ(filter.opcode, 0x1001);
    uint8_t record[kFilterRecordSize];
    filter.to_record(record);
    // The first event word is 0x0000C000 (bits 14 and 15) and the second 0x40000000 (bit 30),
    // written here in the byte order of a little-endian host.
    const std::vector<uint8_t> expected{0xFF, 0, 0, 0,    0x00, 0xC0, 0, 0,
                                        0,    0, 0, 0x40, 0x01, 0x10, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof(record)), expected);
    // Longer than the record: the rest is ignored, and the padding stays zero.
    uint8_t longer[20];
    std::fill(std::begin(longer), std::end(longer), 0xAB);
    filter.update_from_record(longer, sizeof(longer));
    filter.to_record(record);
    // The filter has no field for the padding and the record is cleared before it is filled, so
    // the 0xAB given for these bytes cannot come back.
    EXPECT_EQ(record[14], 0);
    EXPECT_EQ(record[15], 0);
    EXPECT_EQ(filter.opcode, 0xABAB);
}

}  // namespace
}  // namespace hci_sim
