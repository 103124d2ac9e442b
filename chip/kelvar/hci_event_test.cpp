// What a waiting exchange makes of each packet, including packets too short for their fields.
#include "hci_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelvar {
namespace {

// Packets carry it low byte first: 01 FC is this command, while the rows with 02 FC belong to
// opcode 0xFC02.
constexpr uint16_t kOpcode = 0xFC01;
// Passed as the command's parameters in every row, though the classifier compares it only with
// remote name events.
const std::vector<uint8_t> kAddress{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// One packet with the verdict it must get. The offset and count are checked for replies only, so
// the other rows leave them at 0.
struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    int awaited;
    EventVerdict::Kind kind;
    size_t offset = 0;
    size_t count = 0;
};

// Walks through the event kinds with complete, foreign and truncated packets; a new branch in
// classify_event needs rows here for each length at which its fields are cut.
TEST(ClassifyEvent, JudgesEachPacketByTheFieldsItHas) {
    using K = EventVerdict;
    // In the LE rows the awaited number is the subevent code, not 0x3E. The row awaiting 0 without
    // a subevent byte shows that a missing byte is not taken for a zero. A status of 0 is
    // unrelated unless the status itself is awaited, since the command has then only been started.
    const Case cases[] = {
        {"nothing read", {}, 0, K::kUnrelated},
        {"indicator only", {0x04}, 0, K::kUnrelated},
        {"complete for the command",
         {0x04, 0x0E, 0x04, 0x01, 0x01, 0xFC, 0x00},
         0,
         K::kReply,
         6,
         1},
        {"complete without a status", {0x04, 0x0E, 0x03, 0x01, 0x01, 0xFC}, 0, K::kReply, 6, 0},
        {"complete for another opcode",
         {0x04, 0x0E, 0x04, 0x01, 0x02, 0xFC, 0x00},
         0,
         K::kUnrelated},
        {"complete cut in its opcode", {0x04, 0x0E, 0x02, 0x01, 0x01}, 0, K::kUnrelated},
        {"complete without parameters", {0x04, 0x0E}, 0, K::kUnrelated},
        {"status 0 for the command",
         {0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0xFC},
         0x0E,
         K::kUnrelated},
        {"failed status", {0x04, 0x0F, 0x04, 0x0C, 0x01, 0x01, 0xFC}, 0x0E, K::kFailed},
        {"failed status, other opcode",
         {0x04, 0x0F, 0x04, 0x0C, 0x01, 0x02, 0xFC},
         0,
         K::kUnrelated},
        {"status awaited", {0x04, 0x0F, 0x04, 0x00, 0x01, 0x01, 0xFC}, 0x0F, K::kReply, 3, 4},
        {"status cut in its opcode", {0x04, 0x0F, 0x03, 0x0C, 0x01, 0x01}, 0x0E, K::kUnrelated},
        {"status of a status only", {0x04, 0x0F, 0x01, 0x0C}, 0x0F, K::kUnrelated},
        {"remote name for the address",
         {0x04, 0x07, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 'n'},
         0x07,
         K::kReply,
         3,
         8},
        {"remote name for another address",
         {0x04, 0x07, 0x07, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67},
         0x07,
         K::kUnrelated},
        {"remote name not awaited",
         {0x04, 0x07, 0x07, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         0x0E,
         K::kUnrelated},
        {"remote name cut in its address",
         {0x04, 0x07, 0x04, 0x00, 0x11, 0x22, 0x33},
         0x07,
         K::kUnrelated},
        {"LE subevent awaited", {0x04, 0x3E, 0x03, 0x0A, 0x00, 0x01}, 0x0A, K::kReply, 4, 2},
        {"LE subevent alone", {0x04, 0x3E, 0x01, 0x0A}, 0x0A, K::kReply, 4, 0},
        {"LE other subevent", {0x04, 0x3E, 0x03, 0x03, 0x00, 0x01}, 0x0A, K::kUnrelated},
        {"LE without subevent, awaited 0", {0x04, 0x3E, 0x00}, 0, K::kUnrelated},
        {"LE without length", {0x04, 0x3E}, 0, K::kUnrelated},
        {"other event awaited", {0x04, 0x13, 0x02, 0xAA, 0xBB}, 0x13, K::kReply, 3, 2},
        {"other event awaited, no length", {0x04, 0x13}, 0x13, K::kUnrelated},
        {"other event not awaited", {0x04, 0x13, 0x02, 0xAA, 0xBB}, 0x0E, K::kUnrelated},
    };
    for (const auto& c : cases) {
        // The rows share the expectations below, so the name is what tells which one failed.
        SCOPED_TRACE(c.name);
        // Exactly as long as the packet, so that a read past its end is caught.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[c.packet.size()]);
        // For the row with no bytes this copies nothing into a zero-length array, whose pointer
        // may be passed on but not read.
        std::copy(c.packet.begin(), c.packet.end(), packet.get());
        const EventVerdict verdict = classify_event(packet.get(), c.packet.size(), kOpcode,
                                                    c.awaited, kAddress.data(), kAddress.size());
        EXPECT_EQ(verdict.kind, c.kind);
        if (c.kind == EventVerdict::kReply) {
            EXPECT_EQ(verdict.offset, c.offset);
            EXPECT_EQ(verdict.count, c.count);
            // Offset plus count may reach the packet's end but not pass it: the awaited LE
            // subevent gives 4 + 2 for a 6-byte packet.
            EXPECT_LE(verdict.offset + verdict.count, c.packet.size());
        }
    }
}

TEST(ClassifyEvent, ARemoteNameNeedsSixParameterBytesToCompareWith) {
    // Ten bytes, the shortest remote name event that holds a whole address, and the address
    // matches. The number of parameter bytes is therefore all that can make it unrelated.
    const std::vector<uint8_t> packet{0x04, 0x07, 0x07, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The five bytes offered do match, so a comparison of just the available prefix would wrongly
    // accept the event.
    EXPECT_EQ(classify_event(packet.data(), packet.size(), kOpcode, 0x07, kAddress.data(), 5).kind,
              EventVerdict::kUnrelated);
    // With no parameters the length check has to come before the comparison, which would otherwise
    // read through null.
    EXPECT_EQ(classify_event(packet.data(), packet.size(), kOpcode, 0x07, nullptr, 0).kind,
              EventVerdict::kUnrelated);
}

}  // namespace
}  // namespace kelvar
