// The three test databases as the daemon holds them after StartCertification, attribute by
// attribute, against tables written the way a tester reads them.
#include <cstdio>
#include <stdexcept>

#include "cert_test_fixture.h"

namespace cert_test {
namespace {

using cert_test::operator+;

// The 128-bit UUIDs serve in two forms: as text in a row's type, and through Uuid128Bytes as bytes
// inside a declaration's value. Both forms must come from the same constant, because
// ExpectWellFormed converts the type back to bytes and compares it with the declaration.
constexpr char k128_A00C[] = "0000A00C-0000-0000-0123-456789ABCDEF";
constexpr char k128_B00B[] = "0000B00B-0000-0000-0123-456789ABCDEF";
constexpr char k128_B009[] = "0000B009-0000-0000-0123-456789ABCDEF";
constexpr char k128_D5D4[] = "0000D5D4-0000-0000-0123-456789ABCDEF";
constexpr char k128_D9D2[] = "0000D9D2-0000-0000-0123-456789ABCDEF";
constexpr char k128_D9D3[] = "0000D9D3-0000-0000-0123-456789ABCDEF";

// GATT stores handles and 16-bit UUIDs low byte first, so 0x0042 becomes 42 00.
std::vector<uint8_t> Le16(int handle) {
    return {static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>(handle >> 8)};
}

// Declared in this inner namespace, this overload would hide cert_test's own operator+ for the
// byte strings below; the using-declaration above keeps both visible to unqualified lookup.
std::vector<Att> operator+(std::vector<Att> a, const std::vector<Att>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// clang-format off
std::vector<Att> GapService(int b) {
    // The seven rows take handles b to b + 6, and each declaration's value handle is computed from
    // b. With b = 0x0040 the row at 0x0041 holds 02 42 00 00 2A: property read, value at 0x0042,
    // type 0x2A00. The last two numbers of a row are its read and write permissions, where 0
    // leaves the direction open and 3 closes it.
    return {
        {b,     "0x2800", Hex("00 18"),                             0, 3},
        {b + 1, "0x2803", Hex("02") + Le16(b + 2) + Hex("00 2A"),   0, 3},
        {b + 2, "0x2A00", Ascii("Test Database"),                   0, 3},
        {b + 3, "0x2803", Hex("02") + Le16(b + 4) + Hex("01 2A"),   0, 3},
        {b + 4, "0x2A01", Hex("11 00"),                             0, 3},
        {b + 5, "0x2803", Hex("02") + Le16(b + 6) + Hex("04 2A"),   0, 3},
        {b + 6, "0x2A04", Hex("64 00 C8 00 00 00 D0 07"),           0, 3},
    };
}

// The value at b + 2 is closed to both reads and writes, in keeping with its only property, 0x20
// (indicate). Its four bytes are a handle range, 0x0001 to 0xFFFF.
std::vector<Att> GattService(int b) {
    return {
        {b,     "0x2800", Hex("01 18"),                             0, 3},
        {b + 1, "0x2803", Hex("20") + Le16(b + 2) + Hex("05 2A"),   0, 3},
        {b + 2, "0x2A05", Hex("01 00 FF FF"),                       3, 3},
    };
}

// The client configuration (0x2902) sits at b + 3. That gives 0x0023 in "small" and 0x0063 in
// "large1", the handle_ccc values the fuzz target's model expects, so moving this row or the base
// handles affects both.
std::vector<Att> NotifyService(int b) {
    return {
        {b,     "0x2800", Hex("0B A0"),                             0, 3},
        {b + 1, "0x2803", Hex("0A") + Le16(b + 2) + Hex("04 B0"),   0, 3},
        {b + 2, "0xB004", Hex("04"),                                0, 0},
        {b + 3, "0x2902", Hex("00 00"),                             0, 0},
        {b + 4, "0x2903", Hex("00 00"),                             0, 0},
    };
}

// The base handles leave gaps: the services cover 0x0001-0x0007, 0x0010-0x0012 and 0x0020-0x0024.
std::vector<Att> Small() {
    return GapService(0x0001) + GattService(0x0010) + NotifyService(0x0020);
}

std::vector<Att> Db1() {
    // Both 0xB004 values share one read callback and differ in its data, the last field. By the
    // fuzz target's model, data 0 answers only over BR/EDR and 1 only over LE, and the other link
    // gets error 0x80. The second characteristic's client configuration, at 0x0026, is this
    // database's handle_ccc.
    return GapService(0x0001) + GattService(0x0010) + std::vector<Att>{
        {0x0020, "0x2800", Hex("0B A0"),          0, 3},
        {0x0021, "0x2803", Hex("0A 22 00 04 B0"), 0, 3},
        {0x0022, "0xB004", Hex("04"),             0, 0, "service_brle_read_cb", 0},
        {0x0023, "0x2902", Hex("00 00"),          0, 0},
        {0x0024, "0x2803", Hex("0A 25 00 04 B0"), 0, 3},
        {0x0025, "0xB004", Hex("04"),             0, 0, "service_brle_read_cb", 1},
        {0x0026, "0x2902", Hex("00 00"),          0, 0},
    };
}

// "large1" with quirks 0.
std::vector<Att> Large1() {
    // Rows below the shared services, which start at 0x0040. The includes at 0x0021 and 0x0022
    // show both forms: 01 00 05 00 0D A0 names the service at 0x0001-0x0005 with its type 0xA00D,
    // while 90 00 96 00 gives only a range, because the service at 0x0090 has a 128-bit type.
    std::vector<Att> low = {
        {0x0001, "0x2801",  Hex("0D A0"),                                   0, 3},
        {0x0002, "0x2803",  Hex("02 03 00 0C B0"),                          0, 3},
        {0x0003, "0xB00C",  Hex("0C"),                                      0, 3},
        {0x0004, "0x2803",  Hex("02 05 00") + Uuid128Bytes(k128_B00B),      0, 3},
        {0x0005, k128_B00B, Hex("0B"),                                      0, 3},
        {0x0010, "0x2800",  Hex("0D A0"),                                   0, 3},
        {0x0011, "0x2803",  Hex("3E 12 00 06 B0"),                          0, 3},
        {0x0012, "0xB006",  Hex("06"),                                      0, 0},
        {0x0020, "0x2800",  Hex("0A A0"),                                   0, 3},
        {0x0021, "0x2802",  Hex("01 00 05 00 0D A0"),                       0, 3},
        {0x0022, "0x2802",  Hex("90 00 96 00"),                             0, 3},
        {0x0023, "0x2803",  Hex("02 24 00 01 B0"),                          0, 3},
        {0x0024, "0xB001",  Hex("01"),                                      0, 3},
        {0x0025, "0x2803",  Hex("0A 26 00 02 B0"),                          0, 3},
        {0x0026, "0xB002",  Ascii("11111222223333344444555556666677777888889999900000"), 0, 0},
        {0x0027, "0x2803",  Hex("08 28 00 03 B0"),                          0, 3},
        {0x0028, "0xB003",  Hex("03"),                                      3, 0},
        {0x0030, "0x2800",  Hex("0A A0"),                                   0, 3},
        {0x0031, "0x2803",  Hex("08 32 00 07 B0"),                          0, 3},
        {0x0032, "0xB007",  Hex("07"),                                      3, 0},
    };
    std::vector<Att> high = {
        {0x0070, "0x2800",  Hex("0B A0"),                                   0, 3},
        {0x0071, "0x2803",  Hex("8A 72 00 05 B0"),                          0, 3},
        {0x0072, "0xB005",  Hex("05 00"),                                   0, 0},
        {0x0073, "0x2900",  Hex("03 00"),                                   0, 3},
        {0x0074, "0x2901",  Ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),            0, 0},
        {0x0075, "0x2904",  Hex("04 00 01 30 00 11 31"),                    0, 3},
        {0x0076, k128_D5D4, Hex("44"),                                      0, 3},
        {0x0080, "0x2800",  Hex("0B A0"),                                   0, 3},
        {0x0081, "0x2803",  Hex("02 82 00 08 B0"),                          0, 3},
        {0x0082, "0xB008",  Hex("08"),                                      0, 3},
        {0x0090, "0x2800",  Uuid128Bytes(k128_A00C),                        0, 3},
        {0x0091, "0x2802",  Hex("01 00 05 00 0D A0"),                       0, 3},
        {0x0092, "0x2803",  Hex("8A 93 00") + Uuid128Bytes(k128_B009),      0, 3},
        {0x0093, k128_B009, Hex("09"),                                      0, 0},
        {0x0094, "0x2900",  Hex("01 00"),                                   0, 3},
        {0x0095, k128_D9D2, Hex("22"),                                      0, 0},
        {0x0096, k128_D9D3, Hex("33"),                                      3, 0},
        {0x00A0, "0x2800",  Uuid128Bytes(k128_A00C),                        0, 3},
        {0x00A1, "0x2803",  Hex("02 A2 00 0A B0"),                          0, 3},
        {0x00A2, "0xB00A",  Hex("0A"),                                      0, 3},
        {0x00A3, "0x2803",  Hex("0A A4 00 02 B0"),                          0, 3},
        {0x00A4, "0xB002",  Ascii("111112222233333444445"),                 0, 0},
        {0x00A5, "0x2803",  Hex("0A A6 00 02 B0"),                          0, 3},
        {0x00A6, "0xB002",  Ascii("2222233333444445555566"),                0, 0},
        {0x00A7, "0x2803",  Hex("0A A8 00 02 B0"),                          0, 3},
        {0x00A8, "0xB002",  Ascii("33333444445555566666777"),               0, 0},
        {0x00A9, "0x2803",  Hex("0A AA 00 02 B0"),                          0, 3},
        {0x00AA, "0xB002",  Ascii("1111122222333334444455555666667777788888999"),   0, 0},
        {0x00AB, "0x2803",  Hex("0A AC 00 02 B0"),                          0, 3},
        {0x00AC, "0xB002",  Ascii("22222333334444455555666667777788888999990000"),  0, 0},
        {0x00AD, "0x2803",  Hex("0A AE 00 02 B0"),                          0, 3},
        {0x00AE, "0xB002",  Ascii("333334444455555666667777788888999990000011111"), 0, 0},
    };
    // Joined in this order the handles ascend throughout: low ends at 0x0032, the shared services
    // start at 0x0040, 0x0050 and 0x0060, and high starts at 0x0070.
    return low + GapService(0x0040) + GattService(0x0050) + NotifyService(0x0060) + high;
}
// clang-format on

Att& At(std::vector<Att>& rows, int handle) {
    // The result refers into the caller's vector, so an assignment through it edits the table
    // itself.
    for (Att& row : rows) {
        if (row.handle == handle) return row;
    }
    // A quirk aimed at a handle the table lacks stops the test here instead of silently changing
    // nothing.
    throw std::out_of_range("no expected attribute at that handle");
}

// "large1" with the test variants of `quirks`.
std::vector<Att> Large1(uint32_t quirks) {
    std::vector<Att> rows = Large1();
    // Quirks that share a row touch different fields, so they combine freely: 0x11 sets both read
    // and write at 0x0012, and 0x48 sets both read and read_cb at 0x0092. Bits above 0x40 change
    // nothing, so 0xFFFFFFFF gives the same rows as 0x7F.
    if (quirks & 0x01) At(rows, 0x0012).read = 1;
    if (quirks & 0x02) At(rows, 0x0026).read = 1;
    // This row starts with read at 3, so the quirk opens up a closed direction; the other
    // permission quirks tighten one that was 0.
    if (quirks & 0x04) At(rows, 0x0096).read = 1;
    // 0x0092 is the characteristic declaration, not the value at 0x0093.
    if (quirks & 0x08) At(rows, 0x0092).read = 1;
    if (quirks & 0x10) At(rows, 0x0012).write = 1;
    if (quirks & 0x20) At(rows, 0x0095).write = 1;
    if (quirks & 0x40) At(rows, 0x0092).read_cb = "check_authenticated_cb";
    return rows;
}

// Checks the tables alone, without a daemon, so a row lost or doubled while editing shows up here.
// The sums are 7 + 3 + 5, 7 + 3 + 7, and 20 + 7 + 3 + 5 + 32.
TEST(ExpectedDatabases, HaveTheirAttributeCounts) {
    EXPECT_EQ(Small().size(), 15u);
    EXPECT_EQ(Db1().size(), 17u);
    EXPECT_EQ(Large1().size(), 67u);
}

// quirks values: none, every bit alone, a bit without effect, combinations, all bits.
const uint32_t kQuirks[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,        0x20,
                            0x40, 0x80, 0x48, 0x11, 0x7F, 0x80000000u, 0xFFFFFFFFu};

// Each TEST_P below runs once for each of the 14 values in kQuirks.
class Databases : public CertTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Databases, Large1IsInstalledWithTheVariantsOfItsQuirks) {
    // A failed start ends the test here, so the comparison never runs against a database that was
    // not installed.
    ASSERT_TRUE(StartCertification("large1", GetParam()).ok());
    ExpectDatabase(Large1(GetParam()), Database());
}

TEST_P(Databases, SmallIsTheSameWhateverTheQuirks) {
    ASSERT_TRUE(StartCertification("small", GetParam()).ok());
    ExpectDatabase(Small(), Database());
}

TEST_P(Databases, Db1IsTheSameWhateverTheQuirks) {
    ASSERT_TRUE(StartCertification("db1", GetParam()).ok());
    ExpectDatabase(Db1(), Database());
}

INSTANTIATE_TEST_SUITE_P(Quirks, Databases, ::testing::ValuesIn(kQuirks),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // The longest name, "0xFFFFFFFF", needs 11 bytes with its terminator.
                             // The leading "0x" then becomes "x", so 0x48 runs as "x48". The
                             // values in kQuirks must stay distinct, since test names have to be
                             // unique.
                             char name[16];
                             std::snprintf(name, sizeof name, "0x%X", info.param);
                             return std::string(name).replace(0, 2, "x");
                         });

// Each installation replaces the whole database, whatever was there before.
TEST_F(CertTest, EachInstallationReplacesThePreviousDatabase) {
    // Starting with the largest database means leftovers would show: "small" has 15 rows against
    // 67.
    ASSERT_TRUE(StartCertification("large1", 0x7F).ok());
    ASSERT_TRUE(StartCertification("small", 0).ok());
    ExpectDatabase(Small(), Database());
    ASSERT_TRUE(StartCertification("db1", 0).ok());
    ExpectDatabase(Db1(), Database());
    // Going from 0x40 to 0 checks that the read callback at 0x0092 disappears again.
    ASSERT_TRUE(StartCertification("large1", 0x40).ok());
    ExpectDatabase(Large1(0x40), Database());
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    ExpectDatabase(Large1(0), Database());
}

// The installed databases hold together as GATT: every characteristic declaration names the
// attribute after it with the type it declares, and every include names a service of the
// database with its range (and its type when that is 16-bit).
struct Service {
    // Both ends are inclusive, and last is the last handle in use, not the one before the next
    // service. The uuid keeps the declaration's bytes as stored, 2 or 16 of them.
    int first;
    int last;
    std::vector<uint8_t> uuid;
};

std::vector<Service> Services(const std::vector<Att>& db) {
    std::vector<Service> services;
    for (const Att& att : db) {
        // Secondary services (0x2801) count too: the one at 0x0001 in "large1" is the target of
        // two includes.
        if (att.type == "0x2800" || att.type == "0x2801") {
            services.push_back({att.handle, att.handle, att.value});
        } else if (!services.empty()) {
            // Relies on ascending handles. In "large1" the first service grows from 0x0001 to
            // 0x0005, and the declaration at 0x0010 then opens the next.
            services.back().last = att.handle;
        }
    }
    return services;
}

std::vector<uint8_t> TypeBytes(const std::string& type) {
    // Six characters means the "0x2A00" form, which yields 00 2A; anything longer is taken as a
    // 128-bit UUID.
    if (type.size() == 6) return Le16(std::stoi(type.substr(2), nullptr, 16));
    return Uuid128Bytes(type);
}

void ExpectWellFormed(const std::vector<Att>& db) {
    // Must come first, as front() on an empty vector is undefined. A failed ASSERT leaves only
    // this function, so the caller still goes on to the next database.
    ASSERT_FALSE(db.empty());
    EXPECT_TRUE(db.front().type == "0x2800" || db.front().type == "0x2801");
    std::vector<Service> services = Services(db);
    for (std::size_t i = 0; i < db.size(); ++i) {
        const Att& att = db[i];
        SCOPED_TRACE(Describe(att));
        if (att.type == "0x2803") {
            // One property byte, two for the handle, then a UUID of 2 or 16 bytes. The size check
            // protects the indexing below, and the next one protects db[i + 1].
            ASSERT_TRUE(att.value.size() == 5 || att.value.size() == 19);
            ASSERT_LT(i + 1, db.size());
            int value_handle = att.value[1] | att.value[2] << 8;
            EXPECT_EQ(value_handle, db[i + 1].handle);
            EXPECT_EQ(std::vector<uint8_t>(att.value.begin() + 3, att.value.end()),
                      TypeBytes(db[i + 1].type));
        }
        if (att.type == "0x2802") {
            // Two handles, optionally followed by a 16-bit type.
            ASSERT_TRUE(att.value.size() == 4 || att.value.size() == 6);
            int first = att.value[0] | att.value[1] << 8;
            int last = att.value[2] | att.value[3] << 8;
            bool found = false;
            for (const Service& service : services) {
                if (service.first != first) continue;
                found = true;
                EXPECT_EQ(service.last, last);
                if (att.value.size() == 6) {
                    EXPECT_EQ(std::vector<uint8_t>(att.value.begin() + 4, att.value.end()),
                              service.uuid);
                } else {
                    // An include without a type is accepted only for a service whose UUID is
                    // 128-bit.
                    EXPECT_EQ(service.uuid.size(), 16u);
                }
            }
            EXPECT_TRUE(found) << "no service starts at the included handle";
        }
    }
}

TEST_F(CertTest, InstalledDatabasesAreWellFormed) {
    for (const char* name : {"small", "db1", "large1"}) {
        SCOPED_TRACE(name);
        // Quirks 0 is enough here: the variants in Large1(quirks) alter permissions and a
        // callback, not the handles, types or values being checked.
        ASSERT_TRUE(StartCertification(name, 0).ok());
        ExpectWellFormed(Database());
    }
}

}  // namespace
}  // namespace cert_test
