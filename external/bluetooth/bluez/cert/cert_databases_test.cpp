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

std::vector<uint8_t> le16(int handle) {
    return {static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>(handle >> 8)};
}

// Declared in this inner namespace, this overload would hide cert_test's own operator+ for the
// byte strings below; the using-declaration above keeps both visible to unqualified lookup.
std::vector<Att> operator+(std::vector<Att> a, const std::vector<Att>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// clang-format off
std::vector<Att> gap_service(int b) {
    return {
        {b,     "0x2800", hex("00 18"),                             0, 3},
        {b + 1, "0x2803", hex("02") + le16(b + 2) + hex("00 2A"),   0, 3},
        {b + 2, "0x2A00", ascii("Test Database"),                   0, 3},
        {b + 3, "0x2803", hex("02") + le16(b + 4) + hex("01 2A"),   0, 3},
        {b + 4, "0x2A01", hex("11 00"),                             0, 3},
        {b + 5, "0x2803", hex("02") + le16(b + 6) + hex("04 2A"),   0, 3},
        {b + 6, "0x2A04", hex("64 00 C8 00 00 00 D0 07"),           0, 3},
    };
}

std::vector<Att> gatt_service(int b) {
    return {
        {b,     "0x2800", hex("01 18"),                             0, 3},
        {b + 1, "0x2803", hex("20") + le16(b + 2) + hex("05 2A"),   0, 3},
        {b + 2, "0x2A05", hex("01 00 FF FF"),                       3, 3},
    };
}

std::vector<Att> notify_service(int b) {
    return {
        {b,     "0x2800", hex("0B A0"),                             0, 3},
        {b + 1, "0x2803", hex("0A") + le16(b + 2) + hex("04 B0"),   0, 3},
        {b + 2, "0xB004", hex("04"),                                0, 0},
        {b + 3, "0x2902", hex("00 00"),                             0, 0},
        {b + 4, "0x2903", hex("00 00"),                             0, 0},
    };
}

std::vector<Att> small() {
    return gap_service(0x0001) + gatt_service(0x0010) + notify_service(0x0020);
}

std::vector<Att> db1() {
    return gap_service(0x0001) + gatt_service(0x0010) + std::vector<Att>{
        {0x0020, "0x2800", hex("0B A0"),          0, 3},
        {0x0021, "0x2803", hex("0A 22 00 04 B0"), 0, 3},
        {0x0022, "0xB004", hex("04"),             0, 0, "service_brle_read_cb", 0},
        {0x0023, "0x2902", hex("00 00"),          0, 0},
        {0x0024, "0x2803", hex("0A 25 00 04 B0"), 0, 3},
        {0x0025, "0xB004", hex("04"),             0, 0, "service_brle_read_cb", 1},
        {0x0026, "0x2902", hex("00 00"),          0, 0},
    };
}

// "large1" with quirks 0.
std::vector<Att> large1() {
    std::vector<Att> low = {
        {0x0001, "0x2801",  hex("0D A0"),                                   0, 3},
        {0x0002, "0x2803",  hex("02 03 00 0C B0"),                          0, 3},
        {0x0003, "0xB00C",  hex("0C"),                                      0, 3},
        {0x0004, "0x2803",  hex("02 05 00") + uuid128_bytes(k128_B00B),      0, 3},
        {0x0005, k128_B00B, hex("0B"),                                      0, 3},
        {0x0010, "0x2800",  hex("0D A0"),                                   0, 3},
        {0x0011, "0x2803",  hex("3E 12 00 06 B0"),                          0, 3},
        {0x0012, "0xB006",  hex("06"),                                      0, 0},
        {0x0020, "0x2800",  hex("0A A0"),                                   0, 3},
        {0x0021, "0x2802",  hex("01 00 05 00 0D A0"),                       0, 3},
        {0x0022, "0x2802",  hex("90 00 96 00"),                             0, 3},
        {0x0023, "0x2803",  hex("02 24 00 01 B0"),                          0, 3},
        {0x0024, "0xB001",  hex("01"),                                      0, 3},
        {0x0025, "0x2803",  hex("0A 26 00 02 B0"),                          0, 3},
        {0x0026, "0xB002",  ascii("11111222223333344444555556666677777888889999900000"), 0, 0},
        {0x0027, "0x2803",  hex("08 28 00 03 B0"),                          0, 3},
        {0x0028, "0xB003",  hex("03"),                                      3, 0},
        {0x0030, "0x2800",  hex("0A A0"),                                   0, 3},
        {0x0031, "0x2803",  hex("08 32 00 07 B0"),                          0, 3},
        {0x0032, "0xB007",  hex("07"),                                      3, 0},
    };
    std::vector<Att> high = {
        {0x0070, "0x2800",  hex("0B A0"),                                   0, 3},
        {0x0071, "0x2803",  hex("8A 72 00 05 B0"),                          0, 3},
        {0x0072, "0xB005",  hex("05 00"),                                   0, 0},
        {0x0073, "0x2900",  hex("03 00"),                                   0, 3},
        {0x0074, "0x2901",  ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),            0, 0},
        {0x0075, "0x2904",  hex("04 00 01 30 00 11 31"),                    0, 3},
        {0x0076, k128_D5D4, hex("44"),                                      0, 3},
        {0x0080, "0x2800",  hex("0B A0"),                                   0, 3},
        {0x0081, "0x2803",  hex("02 82 00 08 B0"),                          0, 3},
        {0x0082, "0xB008",  hex("08"),                                      0, 3},
        {0x0090, "0x2800",  uuid128_bytes(k128_A00C),                        0, 3},
        {0x0091, "0x2802",  hex("01 00 05 00 0D A0"),                       0, 3},
        {0x0092, "0x2803",  hex("8A 93 00") + uuid128_bytes(k128_B009),      0, 3},
        {0x0093, k128_B009, hex("09"),                                      0, 0},
        {0x0094, "0x2900",  hex("01 00"),                                   0, 3},
        {0x0095, k128_D9D2, hex("22"),                                      0, 0},
        {0x0096, k128_D9D3, hex("33"),                                      3, 0},
        {0x00A0, "0x2800",  uuid128_bytes(k128_A00C),                        0, 3},
        {0x00A1, "0x2803",  hex("02 A2 00 0A B0"),                          0, 3},
        {0x00A2, "0xB00A",  hex("0A"),                                      0, 3},
        {0x00A3, "0x2803",  hex("0A A4 00 02 B0"),                          0, 3},
        {0x00A4, "0xB002",  ascii("111112222233333444445"),                 0, 0},
        {0x00A5, "0x2803",  hex("0A A6 00 02 B0"),                          0, 3},
        {0x00A6, "0xB002",  ascii("2222233333444445555566"),                0, 0},
        {0x00A7, "0x2803",  hex("0A A8 00 02 B0"),                          0, 3},
        {0x00A8, "0xB002",  ascii("33333444445555566666777"),               0, 0},
        {0x00A9, "0x2803",  hex("0A AA 00 02 B0"),                          0, 3},
        {0x00AA, "0xB002",  ascii("1111122222333334444455555666667777788888999"),   0, 0},
        {0x00AB, "0x2803",  hex("0A AC 00 02 B0"),                          0, 3},
        {0x00AC, "0xB002",  ascii("22222333334444455555666667777788888999990000"),  0, 0},
        {0x00AD, "0x2803",  hex("0A AE 00 02 B0"),                          0, 3},
        {0x00AE, "0xB002",  ascii("333334444455555666667777788888999990000011111"), 0, 0},
    };
    return low + gap_service(0x0040) + gatt_service(0x0050) + notify_service(0x0060) + high;
}
// clang-format on

Att& at(std::vector<Att>& rows, int handle) {
    for (Att& row : rows) {
        if (row.handle == handle) return row;
    }
    throw std::out_of_range("no expected attribute at that handle");
}

// "large1" with the test variants of `quirks`.
std::vector<Att> large1(uint32_t quirks) {
    std::vector<Att> rows = large1();
    if (quirks & 0x01) at(rows, 0x0012).read = 1;
    if (quirks & 0x02) at(rows, 0x0026).read = 1;
    if (quirks & 0x04) at(rows, 0x0096).read = 1;
    if (quirks & 0x08) at(rows, 0x0092).read = 1;
    if (quirks & 0x10) at(rows, 0x0012).write = 1;
    if (quirks & 0x20) at(rows, 0x0095).write = 1;
    if (quirks & 0x40) at(rows, 0x0092).read_cb = "check_authenticated_cb";
    return rows;
}

TEST(ExpectedDatabases, HaveTheirAttributeCounts) {
    EXPECT_EQ(small().size(), 15u);
    EXPECT_EQ(db1().size(), 17u);
    EXPECT_EQ(large1().size(), 67u);
}

// quirks values: none, every bit alone, a bit without effect, combinations, all bits.
const uint32_t kQuirks[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,        0x20,
                            0x40, 0x80, 0x48, 0x11, 0x7F, 0x80000000u, 0xFFFFFFFFu};

// Each TEST_P below runs once for each of the 14 values in kQuirks.
class Databases : public CertTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Databases, Large1IsInstalledWithTheVariantsOfItsQuirks) {
    ASSERT_TRUE(StartCertification("large1", GetParam()).ok());
    expect_database(large1(GetParam()), Database());
}

TEST_P(Databases, SmallIsTheSameWhateverTheQuirks) {
    ASSERT_TRUE(StartCertification("small", GetParam()).ok());
    expect_database(small(), Database());
}

TEST_P(Databases, Db1IsTheSameWhateverTheQuirks) {
    ASSERT_TRUE(StartCertification("db1", GetParam()).ok());
    expect_database(db1(), Database());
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
    ASSERT_TRUE(StartCertification("large1", 0x7F).ok());
    ASSERT_TRUE(StartCertification("small", 0).ok());
    expect_database(small(), Database());
    ASSERT_TRUE(StartCertification("db1", 0).ok());
    expect_database(db1(), Database());
    ASSERT_TRUE(StartCertification("large1", 0x40).ok());
    expect_database(large1(0x40), Database());
    ASSERT_TRUE(StartCertification("large1", 0).ok());
    expect_database(large1(0), Database());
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

std::vector<Service> services_of(const std::vector<Att>& db) {
    std::vector<Service> services;
    for (const Att& att : db) {
        if (att.type == "0x2800" || att.type == "0x2801") {
            services.push_back({att.handle, att.handle, att.value});
        } else if (!services.empty()) {
            services.back().last = att.handle;
        }
    }
    return services;
}

std::vector<uint8_t> type_bytes(const std::string& type) {
    if (type.size() == 6) return le16(std::stoi(type.substr(2), nullptr, 16));
    return uuid128_bytes(type);
}

void expect_well_formed(const std::vector<Att>& db) {
    ASSERT_FALSE(db.empty());
    EXPECT_TRUE(db.front().type == "0x2800" || db.front().type == "0x2801");
    std::vector<Service> services = services_of(db);
    for (std::size_t i = 0; i < db.size(); ++i) {
        const Att& att = db[i];
        SCOPED_TRACE(describe(att));
        if (att.type == "0x2803") {
            ASSERT_TRUE(att.value.size() == 5 || att.value.size() == 19);
            ASSERT_LT(i + 1, db.size());
            int value_handle = att.value[1] | att.value[2] << 8;
            EXPECT_EQ(value_handle, db[i + 1].handle);
            EXPECT_EQ(std::vector<uint8_t>(att.value.begin() + 3, att.value.end()),
                      type_bytes(db[i + 1].type));
        }
        if (att.type == "0x2802") {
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
        ASSERT_TRUE(StartCertification(name, 0).ok());
        expect_well_formed(Database());
    }
}

}  // namespace
}  // namespace cert_test
