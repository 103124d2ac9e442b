// Firmware scripts from their description, and the account of a script's records.
#include "bts_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_model.h"
#include "hex_text.h"

namespace hci_sim {
namespace {

// Gives the bytes after the header as hex, so the cases need not repeat 32 known bytes. A script
// shorter than a header comes back with the "short:" prefix, which no expected body can match by
// accident.
std::string body_of(const std::string& description) {
    std::vector<uint8_t> script;
    std::string error;
    EXPECT_TRUE(build_bts(description, script, error)) << error;
    if (script.size() < 32) return "short:" + addons::hex_text(script.data(), script.size());
    return addons::hex_text(script.data() + 32, script.size() - 32);
}

TEST(BuildBts, WritesTheHeaderAndEachDirectiveAsARecord) {
    std::vector<uint8_t> script;
    std::string error;
    // An empty description is valid and yields a bare header, with the default magic and zeros
    // behind it.
    ASSERT_TRUE(build_bts("", script, error));
    ASSERT_EQ(script.size(), 32u);
    EXPECT_EQ(addons::hex_text(script.data(), 6), "42 54 53 42 00 00");

    struct Case {
        const char* description;
        const char* body;
    };
    // Numbers appear low byte first: 4097 is 0x1001 and is written 01 10, and the claimed size 513
    // is 0x0201, written 01 02. The record cases supply fewer bytes than they claim and must still
    // build. The last case holds only a comment and blank lines and adds nothing to the body.
    const Case cases[] = {
        {"command 0xfc01 01 02 03", "01 00 07 00 01 01 fc 03 01 02 03"},
        {"command 4097", "01 00 04 00 01 01 10 00"},
        {"delay 100  # ms", "04 00 04 00 64 00 00 00"},
        {"action 5 aa bb", "05 00 02 00 aa bb"},
        {"action 2", "02 00 00 00"},
        {"record 1 513", "01 00 01 02"},
        {"record 1 8 01 01", "01 00 08 00 01 01"},
        {"raw 01 02\nfill 3 0xff", "01 02 ff ff ff"},
        {"# nothing\n\n   \n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(body_of(c.description), c.body);
    }
}

TEST(BuildBts, ChangesTheHeaderOnRequest) {
    std::vector<uint8_t> script;
    std::string error;
    ASSERT_TRUE(build_bts("magic XYZW\ncommand 1", script, error));
    EXPECT_EQ(std::string(script.begin(), script.begin() + 4), "XYZW");
    // The second build reuses the script of the first; the exact size of 10 shows that the old
    // content was replaced rather than extended.
    ASSERT_TRUE(build_bts("header-size 10", script, error));
    EXPECT_EQ(script.size(), 10u);
}

TEST(BuildBts, NamesTheLineThatDoesNotParse) {
    // Covers a missing opcode, one past 16 bits, a bad hex digit, a negative delay, a surplus
    // word, a magic of three characters, an unknown directive, a fill value past one byte and a
    // magic that follows a record.
    const char* cases[] = {
        "command\n",    "command 0x10000\n", "command 1 0g\n",
        "delay -1\n",   "delay 1 2\n",       "magic BTS\n",
        "frobnicate\n", "fill 2 256\n",      "command 1\nmagic BTSB\n",
    };
    for (const char* description : cases) {
        SCOPED_TRACE(description);
        std::vector<uint8_t> script;
        std::string error;
        EXPECT_FALSE(build_bts(std::string("# first\n") + description, script, error));
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
        EXPECT_NE(
            error.find(std::string(description).find("magic BTSB") != std::string::npos ? "line 3"
                                                                                        : "line 2"),
            std::string::npos)
            << error;
    }
}

TEST(DumpBts, AccountsForEveryRecordAndWhereTheScriptEnds) {
    std::vector<uint8_t> script;
    std::string error;
    ASSERT_TRUE(
        build_bts("command 0xfc01 01 02\n"
                  "delay 20\n"
                  "action 5\n"
                  "action 6 aa\n"
                  "record 1 8 01 01 fc 04 aa bb\n",
                  script, error));
    bool loadable = false;
    // Each offset is the previous one plus four header bytes plus the data size: 32 + 4 + 6 = 42,
    // then 42 + 4 + 4 = 50, 54 and 59. The last record claims eight bytes but has six, so it ends
    // the walk without being counted.
    EXPECT_EQ(dump_bts(script, loadable),
              "header: magic \"BTSB\", 32 bytes\n"
              "@32 action 1, 6 bytes: send command 0xfc01 (ogf 0x3f, ocf 0x001), 2 parameter "
              "bytes: 01 02\n"
              "@42 action 4, 4 bytes: delay 20 ms\n"
              "@50 action 5, 0 bytes: unknown type, skipped with a message\n"
              "@54 action 6, 1 bytes: skipped\n"
              "end @59: action 1 of 8 bytes has only 6: the script ends here\n");
    // A broken tail does not make the script unloadable once a complete record precedes it.
    EXPECT_TRUE(loadable);
}

TEST(DumpBts, TellsWhyTheLoaderRejectsAFile) {
    struct Case {
        const char* description;
        const char* last_line;
    };
    // The first two fail on the header and return at once. The other two have a good header but no
    // usable record: one has no body, the other claims 600 bytes, above the limit of 512.
    const Case cases[] = {
        {"magic ABCD",
         "header: magic \"ABCD\" (41 42 43 44) is not BTSB: the loader rejects the file"},
        {"header-size 12", "header: only 12 bytes, a header takes 32: the loader rejects the file"},
        {"", "the loader rejects the file: it has no first record"},
        {"record 1 600", "the loader rejects the file: it has no first record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        std::vector<uint8_t> script;
        std::string error;
        ASSERT_TRUE(build_bts(c.description, script, error));
        // Starts as true so that the check below proves dump_bts sets it.
        bool loadable = true;
        const std::string dump = dump_bts(script, loadable);
        EXPECT_FALSE(loadable);
        EXPECT_NE(dump.find(c.last_line), std::string::npos) << dump;
    }
}

TEST(DumpBts, NotesACommandWhoseLengthByteExceedsItsRecord) {
    std::vector<uint8_t> script;
    std::string error;
    // The record itself is whole with five data bytes: indicator, two of opcode, the length byte
    // 05 and one parameter. Only the inner length is wrong, so the walk goes on and the note
    // appears in the command's own text.
    ASSERT_TRUE(build_bts("action 1 01 01 fc 05 aa", script, error));
    bool loadable = false;
    EXPECT_NE(dump_bts(script, loadable).find("5 parameter bytes (the record holds only 1): aa"),
              std::string::npos);
}

}  // namespace
}  // namespace hci_sim
