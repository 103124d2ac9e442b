// The test databases as a remote client finds them: simulated devices read and write through
// the stand-in's ATT client, which applies the requirements and runs the plug-in's callbacks.
#include <string>

#include "cert_test_fixture.h"

namespace cert_test {
namespace {

// ATT result codes as the standard numbers them, compared with AttResult::error. From 0x80 on the
// codes are left to the application, so kApplicationError comes from an attribute's own callback
// and not from the protocol.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kReadNotPermitted = 0x02;
constexpr uint8_t kInsufficientAuthentication = 0x05;
constexpr uint8_t kInvalidOffset = 0x07;
constexpr uint8_t kAttributeNotFound = 0x0A;
constexpr uint8_t kApplicationError = 0x80;

constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";

class CertAtt : public CertTest {
protected:
    // Keeps two kinds of failure apart: a call the simulator could not carry out fails the test
    // here through control_error, while an ATT refusal is returned for the caller to judge. EXPECT
    // does not stop the test, so the result comes back in either case.
    SimGatt::AttResult Read(const std::string& address, uint16_t handle, uint16_t offset = 0) {
        SimGatt::AttResult result = gatt_->read(kAdapter, address, handle, offset);
        EXPECT_EQ(result.control_error, "") << "reading " << handle;
        return result;
    }
};

TEST_F(CertAtt, SmallHasItsThreeServicesAtTheirRangesAndNothingBetween) {
    ASSERT_TRUE(StartCertification("small", 0).ok());
    ConnectPeer(kAdapter, kPeer);
    struct Range {
        int first;
        int last;
        std::vector<uint8_t> service;
    };
    // A service declaration holds the service UUID low byte first, so "00 18" is 0x1800, "01 18"
    // is 0x1801 and "0B A0" is 0xA00B.
    const Range services[] = {{0x0001, 0x0007, hex("00 18")},
                              {0x0010, 0x0012, hex("01 18")},
                              {0x0020, 0x0024, hex("0B A0")}};
    // The walk goes on past the last attribute at 0x0024, so the gaps 0x0008 to 0x000F and 0x0013
    // to 0x001F and the tail 0x0025 to 0x0030 must all answer "not found".
    for (int handle = 0x0001; handle <= 0x0030; ++handle) {
        SCOPED_TRACE(handle);
        const Range* in = nullptr;
        // The ranges do not overlap, so at most one matches; a null pointer after the loop means
        // that the handle lies in a gap.
        for (const Range& range : services) {
            if (handle >= range.first && handle <= range.last) in = &range;
        }
        SimGatt::AttResult result = Read(kPeer, static_cast<uint16_t>(handle));
        if (in == nullptr) {
            EXPECT_EQ(result.error, kAttributeNotFound);
        } else if (handle == in->first) {
            EXPECT_EQ(result.error, kOk);
            EXPECT_EQ(result.value, in->service);
        } else if (handle == 0x0012) {
            EXPECT_EQ(result.error, kReadNotPermitted);  // service changed: never readable
        } else {
            EXPECT_EQ(result.error, kOk);
        }
    }
}

TEST_F(CertAtt, Db1ServesEachLinkOnlyValueOnItsOwnKindOfLink) {
    ASSERT_TRUE(StartCertification("db1", 0).ok());
    struct Case {
        const char* address;
        const char* link;
        uint8_t bredr_value;  // 0x0022
        uint8_t le_value;     // 0x0025
    };
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:01", "bredr", kOk, kApplicationError},
        {"AA:BB:CC:DD:EE:02", "le-public", kApplicationError, kOk},
        {"AA:BB:CC:DD:EE:03", "le-random", kApplicationError, kOk},
    };
    // All three peers are connected before the first read, so the answers must follow the link of
    // the peer that asks and not whichever link was opened last.
    for (const Case& c : cases) ConnectPeer(kAdapter, c.address, c.link);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        SimGatt::AttResult bredr = Read(c.address, 0x0022);
        EXPECT_EQ(bredr.error, c.bredr_value);
        SimGatt::AttResult le = Read(c.address, 0x0025);
        EXPECT_EQ(le.error, c.le_value);
        // A refused read has no value to compare. Where a read succeeds, both attributes must give
        // the same byte, whatever the link.
        for (const auto* result : {&bredr, &le}) {
            if (result->error == kOk) {
                EXPECT_EQ(result->value, hex("04"));
            }
        }
        // The other attributes of the service are readable on every link.
        EXPECT_EQ(Read(c.address, 0x0021).value, hex("0A 22 00 04 B0"));
        // A characteristic declaration holds property bits, value handle and UUID, low byte first:
        // 0A is read (0x02) plus write (0x08), 25 00 is handle 0x0025 and 04 B0 is 0xB004. The
        // declaration at 0x0021 differs only in its handle, 0x0022, so a client sees the same
        // characteristic twice.
        EXPECT_EQ(Read(c.address, 0x0024).value, hex("0A 25 00 04 B0"));
    }
}

TEST_F(CertAtt, Large1RefusesItsForbiddenReadsAndTakesTheWrites) {
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    ConnectPeer(kAdapter, kPeer);
    for (uint16_t handle : {0x0028, 0x0032, 0x0096}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(Read(kPeer, handle).error, kReadNotPermitted);
        SimGatt::AttResult written = gatt_->write(kAdapter, kPeer, handle, {0x5A});
        EXPECT_TRUE(written.ok()) << written.control_error << " " << int(written.error);
        // Reads again after the write, because a successful write must not make the attribute
        // readable.
        EXPECT_EQ(Read(kPeer, handle).error, kReadNotPermitted);
    }
    // What was written is stored.
    for (const Att& att : Database()) {
        // The peer cannot read these values back, so the stored byte is looked up in the database
        // itself.
        if (att.handle == 0x0028 || att.handle == 0x0032 || att.handle == 0x0096) {
            EXPECT_EQ(att.value, hex("5A")) << att;
        }
    }
}

TEST_F(CertAtt, Large1LongValueReadsInPiecesAtOffsets) {
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    ConnectPeer(kAdapter, kPeer);
    const std::string text = "11111222223333344444555556666677777888889999900000";
    struct Case {
        uint16_t offset;
        uint8_t error;
        std::string value;
    };
    // The text is 50 bytes long and one reply carries at most 22 of them, the default ATT MTU of
    // 23 less the opcode. The pieces are therefore bytes 0 to 21, 22 to 43 and 44 to 49. An offset
    // equal to the length, 50, is still valid and gives an empty value; 51 is the first invalid
    // one.
    const Case cases[] = {
        {0, kOk, text.substr(0, 22)},
        {22, kOk, text.substr(22, 22)},
        {44, kOk, text.substr(44)},
        {49, kOk, "0"},
        {50, kOk, ""},
        {51, kInvalidOffset, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SimGatt::AttResult result = Read(kPeer, 0x0026, c.offset);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.value, ascii(c.value));
    }
    // The long read has to join the same pieces into the full text without losing or repeating a
    // byte at 22 and 44.
    SimGatt::AttResult whole = gatt_->read_long(kAdapter, kPeer, 0x0026);
    ASSERT_TRUE(whole.ok()) << whole.control_error << " " << int(whole.error);
    EXPECT_EQ(whole.value, ascii(text));
}

TEST_F(CertAtt, Large1ValuesAroundOneReplyLengthReadWhole) {
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    ConnectPeer(kAdapter, kPeer);
    // The lengths are 21, 22 and 23, then 43, 44 and 45: one below, equal to and one above one and
    // two full replies. At 22 and 44 the last piece is itself full, so a reader cannot tell from
    // its size that the value has ended.
    const std::pair<uint16_t, std::string> values[] = {
        {0x00A4, "111112222233333444445"},
        {0x00A6, "2222233333444445555566"},
        {0x00A8, "33333444445555566666777"},
        {0x00AA, "1111122222333334444455555666667777788888999"},
        {0x00AC, "22222333334444455555666667777788888999990000"},
        {0x00AE, "333334444455555666667777788888999990000011111"},
    };
    for (const auto& [handle, text] : values) {
        SCOPED_TRACE(handle);
        SimGatt::AttResult whole = gatt_->read_long(kAdapter, kPeer, handle);
        ASSERT_TRUE(whole.ok()) << whole.control_error << " " << int(whole.error);
        EXPECT_EQ(whole.value, ascii(text));
    }
}

// Reads of the quirk attributes from peers at each security level.
struct SecurityCase {
    // Bit mask handed to StartCertification; each row installs the database afresh with it.
    uint32_t quirks;
    uint16_t handle;
    uint8_t at_level[3];  // the ATT result at security 1, 2, 3
};

class CertAttSecurity : public CertAtt, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(CertAttSecurity, ReadAtEachSecurityLevel) {
    const SecurityCase& c = GetParam();
    ASSERT_TRUE(StartCertification("large1", c.quirks).ok());
    const char* peers[] = {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:03"};
    // Each peer keeps its own security level, with level N at index N - 1, so one installation is
    // read at all three levels.
    for (unsigned level = 1; level <= 3; ++level) {
        ConnectPeer(kAdapter, peers[level - 1], "le-public", level);
    }
    for (unsigned level = 1; level <= 3; ++level) {
        SCOPED_TRACE("security " + std::to_string(level));
        SimGatt::AttResult result = Read(peers[level - 1], c.handle);
        EXPECT_EQ(result.error, c.at_level[level - 1]);
        // The rows cover attributes with different contents, so a permitted read is only checked
        // for returning something.
        if (result.error == kOk) {
            EXPECT_FALSE(result.value.empty());
        }
    }
}

constexpr uint8_t kAuth = kInsufficientAuthentication;
// The rows with quirks 0x00 are the baselines that show what a bit changes: 0x0092 is open at
// every level without quirks, while 0x08 refuses it at level 1 and gives it at levels 2 and 3. In
// the 0x48 row the stricter demand wins. The last row shows that bit 0x02 leaves 0x0012 alone.
INSTANTIATE_TEST_SUITE_P(
    Quirks, CertAttSecurity,
    ::testing::Values(
        // Bit 0x40: the authenticated-read callback wants security 3, whatever the requirement.
        SecurityCase{0x00, 0x0092, {kOk, kOk, kOk}},
        SecurityCase{0x40, 0x0092, {kAuth, kAuth, kOk}},
        // Bit 0x08 alone: authentication (security 2) is enough; with 0x40 it is not.
        SecurityCase{0x08, 0x0092, {kAuth, kOk, kOk}},
        SecurityCase{0x48, 0x0092, {kAuth, kAuth, kOk}},
        // Bit 0x04: the forbidden descriptor becomes readable with authentication.
        SecurityCase{0x00, 0x0096, {kReadNotPermitted, kReadNotPermitted, kReadNotPermitted}},
        SecurityCase{0x04, 0x0096, {kAuth, kOk, kOk}},
        // Bits 0x01 and 0x02 on their attributes.
        SecurityCase{0x01, 0x0012, {kAuth, kOk, kOk}},
        SecurityCase{0x02, 0x0026, {kAuth, kOk, kOk}},
        SecurityCase{0x02, 0x0012, {kOk, kOk, kOk}}));

TEST_F(CertAtt, WriteVariantsAskForAuthentication) {
    // 0x30 sets bits 0x10 and 0x20 together, so this shows that both handles ask for
    // authentication, not which bit belongs to which handle.
    ASSERT_TRUE(StartCertification("large1", 0x30).ok());
    ConnectPeer(kAdapter, "AA:BB:CC:DD:EE:01", "le-public", 1);
    ConnectPeer(kAdapter, "AA:BB:CC:DD:EE:02", "le-public", 2);
    for (uint16_t handle : {0x0012, 0x0095}) {
        SCOPED_TRACE(handle);
        // The same write is tried at level 1 and then at level 2, so the security level is the
        // only thing that can explain the different answers.
        EXPECT_EQ(gatt_->write(kAdapter, "AA:BB:CC:DD:EE:01", handle, {0x01}).error, kAuth);
        EXPECT_TRUE(gatt_->write(kAdapter, "AA:BB:CC:DD:EE:02", handle, {0x01}).ok());
    }
}

}  // namespace
}  // namespace cert_test
