// Firmware script downloads through set_cortex_command on the controller stand-in: the choice of
// script, the reading of its records, and the exchange of each command.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "kelvar.h"
#include "kelvar_test_fixture.h"

namespace kelvar_test {
namespace {

// In these tests it answers a record whose length field says 513, one more than the 512 bytes the
// reader accepts.
const Message kNoSpace{"bt_cortex_fw_get_next_cmd",
                       "bt_cortex_fw_get_next_cmd: not enough space to read next action"};
const std::string kBlePath = "/system/etc/firmware/BLE_10.6.bts";

// The third line of a download's output, index 2 of result.out. after_start leaves it out, so a
// test that cares about the feature name has to check it separately.
Message start(const char* feature) {
    return {"set_cortex_command", std::string("kelvar: enabling ") + feature};
}
// Takes the whole text, not just the result number, because the wording differs by feature: ANT's
// line ends in an exclamation mark and the version refusals share nothing with it.
Message downloaded(const std::string& text) {
    return {"script_download_init", text};
}
// The text has no space after the colon, unlike the loader's other lines; the comparison is exact,
// so it must stay that way.
Message unknown_type(int type) {
    return {"bt_cortex_process_fw_cmd",
            "bt_cortex_process_fw_cmd:Unknown firmware cmd type (" + std::to_string(type) + ")"};
}

// Gives each test a working script for command 1. A test that needs other contents writes
// BLE_10.6.bts again, which replaces this one, and the controller's settings are changed through
// configure before run.
class ScriptDownload : public KelvarTest {
protected:
    void SetUp() override {
        // Overriding SetUp hides the base version from the test framework, so it has to be called
        // here, before the script is written.
        KelvarTest::SetUp();
        // Three vendor commands and a delay of nothing.
        write_script("BLE_10.6.bts",
                     "command 0xfc01 01 02 03\n"
                     "delay 0\n"
                     "command 0xfc02\n"
                     "command 0x0c03   # reset\n");
    }
    // What the controller receives for the script above: 01, the opcode with its low byte first,
    // the parameter count, then the parameters. Thus 0xfc01 with 01 02 03 becomes 01 01 fc 03 01
    // 02 03. Four records make three packets, since the delay sends nothing.
    const Packets script_packets{"01 01 fc 03 01 02 03", "01 02 fc 00", "01 03 0c 00"};
};

// Compares the complete output, including the three opening lines that the other tests drop with
// after_start, so a change in those lines shows up here.
TEST_F(ScriptDownload, RunsEveryCommandInOrderAndEndsAtTheEndOfTheFile) {
    const CallResult result = run(1);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(
        result.out,
        (Messages{{"set_cortex_command", "kelvar: set_cortex_firmware module= 1"},
                  {"set_cortex_command", "script_download_init: chip: 10, maj_ver= 6, min_ver=0"},
                  start("BLE"),
                  kEndOfFile,
                  kBlank,
                  downloaded("script_download_init: Downloaded BLE: 0")}));
    EXPECT_EQ(result.err, "");
    // The version read comes first because its answer decides which script, if any, is loaded.
    Packets expected{kVersionCommand};
    expected.insert(expected.end(), script_packets.begin(), script_packets.end());
    EXPECT_EQ(received(), expected);
}

// The feature is not always the name in the file: command 3 loads the AVPR script but reports WBS.
struct Selection {
    unsigned command;
    const char* file;
    const char* feature;
    const char* done;
};

TEST_F(ScriptDownload, ChoosesTheScriptOfTheFeatureForMajorVersionSix) {
    const Selection cases[] = {
        {1, "BLE_10.6.bts", "BLE", "script_download_init: Downloaded BLE: 0"},
        {2, "ANT_10.6.bts", "ANT", "script_download_init: Downloaded ANT: 0!"},
        {3, "AVPR_10.6.bts", "WBS", "script_download_init: Downloaded WBS: 0"},
    };
    // Each script gets an opcode of its own (0xfc10, 0xfc11, 0xfc12), so the packet that arrives
    // identifies the file it came from.
    uint16_t opcode = 0xfc10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // std::to_string writes the opcode in decimal, so the first script reads "command 64528",
        // which is 0xfc10.
        write_script(c.file, "command " + std::to_string(opcode) + "\n");
        // The record of received packets grows across the runs of one test, so each pass measures
        // from its own start: one version read and one command make two more.
        const size_t before = received().size();
        const CallResult result = run(c.command);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(after_start(result), (Messages{kEndOfFile, kBlank, downloaded(c.done)}));
        EXPECT_EQ(result.out[2], start(c.feature));
        const Packets now = received();
        ASSERT_EQ(now.size(), before + 2);
        char packet[16];
        // Low byte first, as on the wire: 0xfc10 gives "01 10 fc 00", with no parameters.
        std::snprintf(packet, sizeof(packet), "01 %02x %02x 00", opcode & 0xff, opcode >> 8);
        EXPECT_EQ(now.back(), packet) << "the script of this feature, no other";
        ++opcode;
    }
}

struct OtherMajor {
    const char* lmp_subver;
    const char* text;
};

// The major version is bits 7 to 9 of the subversion, plus 8 when bit 15 is set. For 0xAB00 the
// three bits give 6 and bit 15 makes it 14, so a decoder that ignored bit 15 would wrongly load
// the version 6 script. Having no script for a version is a result of 0, not an error.
TEST_F(ScriptDownload, DownloadsNothingForOtherMajorVersions) {
    const OtherMajor cases[] = {
        {"0x2900", "script_download_init: chip is not 6 or 7 Default!"},     // major 2
        {"0x2B80", "script_download_init: min_ver is not 2 or 6 Default!"},  // major 7
        {"0xAB00", "script_download_init: min_ver is not 2 or 6 Default!"},  // bit 15: major 14
        {"0x2800", "script_download_init: min_ver is not 2 or 6 Default!"},  // major 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lmp_subver);
        configure("LMP_SUBVER", c.lmp_subver);
        for (unsigned command : {1u, 2u, 3u}) {
            const CallResult result = run(command);
            EXPECT_EQ(result.result, 0);
            EXPECT_EQ(after_start(result), (Messages{{"script_download_init", c.text}}));
        }
    }
    // Four subversions times three commands make twelve calls, each sending its version read and
    // nothing more.
    EXPECT_EQ(received(), Packets(12, kVersionCommand));
}

// The errno of the failed open must survive the messages printed after it and reach the caller as
// ENOENT, which tells a missing file from a malformed one (ENOEXEC).
TEST_F(ScriptDownload, AMissingScriptIsNotFound) {
    std::filesystem::remove(firmware_ / "BLE_10.6.bts");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_EQ(after_start(result),
              (Messages{{"bt_cortex_check_script_hdr",
                         "bt_cortex_check_script_hdr: can't open firmware file"},
                        {"bt_cortex_load_and_send_script",
                         "bt_cortex_load_and_send_script: Cannot find firmware file: " + kBlePath},
                        kBlank,
                        downloaded("script_download_init: Downloaded BLE: -1")}));
}

struct BadHeader {
    const char* name;
    const char* description;
    const char* text;
};

// A header needs 32 bytes and must start with BTSB in capitals. No system call fails when a file
// is merely short or has the wrong magic, yet the caller still gets a definite errno, ENOEXEC.
TEST_F(ScriptDownload, RejectsAFileWithoutAWholeLegalHeader) {
    const BadHeader cases[] = {
        {"other magic", "magic BTSA\ncommand 0xfc01\n",
         "bt_cortex_check_script_hdr: not a legal VX firmware file"},
        {"lower-case magic", "magic btsb\ncommand 0xfc01\n",
         "bt_cortex_check_script_hdr: not a legal VX firmware file"},
        {"short header", "header-size 31\n",
         "bt_cortex_check_script_hdr: can't read firmware file"},
        {"empty file", "header-size 0\n", "bt_cortex_check_script_hdr: can't read firmware file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_script("BLE_10.6.bts", c.description);
        const CallResult result = run(1);
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.error, ENOEXEC);
        Messages expected{{"bt_cortex_check_script_hdr", c.text}};
        // Only the "not a legal" message is followed by a blank line; the "can't read" one is not,
        // so the expected output depends on the case.
        if (std::string(c.text).find("legal") != std::string::npos) expected.push_back(kBlank);
        expected.insert(expected.end(),
                        {{"bt_cortex_load_and_send_script",
                          "bt_cortex_load_and_send_script: Cannot find firmware file: " + kBlePath},
                         kBlank,
                         downloaded("script_download_init: Downloaded BLE: -1")});
        EXPECT_EQ(after_start(result), expected);
    }
    // One version read for each of the four cases: a rejected header lets no script command
    // through.
    EXPECT_EQ(received(), Packets(4, kVersionCommand));
}

// An unreadable first record fails the download, whereas the same damage after a good record ends
// it with success, as the next test shows.
TEST_F(ScriptDownload, AFileWithNoFirstRecordCannotBeRead) {
    struct Case {
        const char* description;
        Message reader_line;
    };
    // A record header is four bytes, type then length, so "raw 01 00" stops halfway through it.
    // The last case announces 8 bytes of data but holds 3.
    const Case cases[] = {
        {"", kEndOfFile},                       // the header alone
        {"raw 01 00", kEndOfFile},              // half a record header
        {"record 1 513\nfill 513", kNoSpace},   // a first record too large
        {"record 1 8 01 01 fc", kShortRecord},  // a first record cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        write_script("BLE_10.6.bts", c.description);
        const CallResult result = run(1);
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.error, ENOEXEC);
        EXPECT_EQ(
            after_start(result),
            (Messages{c.reader_line,
                      kBlank,
                      {"bt_cortex_load_and_send_script",
                       "bt_cortex_load_and_send_script: Cannot read the file (" + kBlePath + ") "},
                      kBlank,
                      downloaded("script_download_init: Downloaded BLE: -1")}));
    }
    EXPECT_EQ(received(), Packets(4, kVersionCommand));
}

// Once a record has been read, anything that cannot be read whole counts as the end of the script,
// and the commands before it stand.
TEST_F(ScriptDownload, AMalformedTailEndsTheScriptSuccessfully) {
    struct Case {
        const char* tail;
        Message reader_line;
    };
    // In the first case an intact 0xfc09 command follows the oversized record. It must not be
    // sent: the reader stops there and does not look for the next record.
    const Case cases[] = {
        {"record 1 513\nfill 513\ncommand 0xfc09", kNoSpace},
        {"record 1 12 01 09 fc 08 00", kShortRecord},
        {"raw 01", kEndOfFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        write_script("BLE_10.6.bts", std::string("command 0xfc01\ncommand 0xfc02\n") + c.tail);
        const size_t before = received().size();
        const CallResult result = run(1);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(after_start(result),
                  (Messages{c.reader_line, kBlank,
                            downloaded("script_download_init: Downloaded BLE: 0")}));
        const Packets now = received();
        EXPECT_EQ(Packets(now.begin() + static_cast<long>(before), now.end()),
                  (Packets{kVersionCommand, "01 01 fc 00", "01 02 fc 00"}));
    }
}

// Types 2, 3 and 6 are passed over silently, while 5, 0, 7 and 65535 are reported and then passed
// over; neither kind stops the script or changes its result. Type 65535 also shows that the type
// is handled as unsigned, since a signed 16-bit value would print as -1.
TEST_F(ScriptDownload, SkipsOtherActionTypesAndReportsTheUnknownOnes) {
    write_script("BLE_10.6.bts",
                 "action 2 aa bb\n"
                 "command 0xfc01\n"
                 "action 3\n"
                 "action 5 01 02\n"
                 "action 0\n"
                 "action 6 72 65 6d\n"
                 "action 7\n"
                 "action 65535 00\n"
                 "command 0xfc02\n");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(after_start(result),
              (Messages{unknown_type(5), kBlank, unknown_type(0), kBlank, unknown_type(7), kBlank,
                        unknown_type(65535), kBlank, kEndOfFile, kBlank,
                        downloaded("script_download_init: Downloaded BLE: 0")}));
    EXPECT_EQ(received(), (Packets{kVersionCommand, "01 01 fc 00", "01 02 fc 00"}));
}

TEST_F(ScriptDownload, ADelayRecordSleepsItsMilliseconds) {
    write_script("BLE_10.6.bts", "command 0xfc01\ndelay 120\ncommand 0xfc02\n");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run(1).result, 0);
    // Only the lower bound is checked, because a sleep may run longer on a busy machine.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(120));
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(ScriptDownload, ADelayRecordTooShortForItsCountDoesNotReuseAnEarlierRecord) {
    // The command before leaves 01 03 0c 00 in the action buffer: read as a count that would be
    // 787201 ms. The missing bytes of the delay read as zero instead.
    write_script("BLE_10.6.bts", "command 0x0c03\naction 4\naction 4 05\ncommand 0xfc02\n");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(run(1).result, 0);
    // The limit is loose enough for a slow machine yet far below the 787 seconds that a stale
    // count would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(received().size(), 3u);
}

// A non-zero status is the controller's refusal inside a completed exchange, so the loader fails
// with EIO without the socket error line on standard error. The third command is not sent.
TEST_F(ScriptDownload, ACommandWithANonZeroStatusStopsTheScript) {
    configure("OPCODE", "0xfc02");
    configure("STATUS", "0x12");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(after_start(result),
              (Messages{downloaded("script_download_init: Downloaded BLE: -1")}));
    EXPECT_EQ(result.err, "") << "the exchange itself succeeded";
    EXPECT_EQ(received(), (Packets{kVersionCommand, script_packets[0], script_packets[1]}));
}

TEST_F(ScriptDownload, ACommandCompleteWithoutAStatusByteIsNoSuccess) {
    configure("OPCODE", "0xfc02");
    // The status would be the fourth byte, after one byte of ncmd and two of opcode. Its absence
    // must count as failure rather than be read as zero.
    configure("TRUNCATE", "3");  // ncmd and opcode only
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(ScriptDownload, ACommandStatusOfZeroKeepsWaitingForTheCompletion) {
    configure("COMMAND_STATUS", "0");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, 0);
    // The version read and all three commands: none is given up or sent twice because of the extra
    // event.
    EXPECT_EQ(received().size(), 4u);
}

// Unlike a bad status in a Command Complete, a failed Command Status ends the exchange itself, so
// here the socket error line is printed as well.
TEST_F(ScriptDownload, AFailedCommandStatusStopsTheScriptWithEio) {
    configure("OPCODE", "0xfc01");
    configure("COMMAND_STATUS", "0x0c");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.err, "Cannot send hci command to socket: Input/output error\n");
    EXPECT_EQ(after_start(result),
              (Messages{downloaded("script_download_init: Downloaded BLE: -1")}));
    EXPECT_EQ(received(), (Packets{kVersionCommand, script_packets[0]}));
}

// The two runs sit on either side of the limit of ten events per command. With nine unrelated
// events the reply is still read; with ten the tries are used up before it.
TEST_F(ScriptDownload, TenEventsOfNoInterestEndTheWaitWithATimeOut) {
    configure("OPCODE", "0xfc01");
    configure("UNRELATED", "9");  // the reply is the tenth event: in time
    EXPECT_EQ(run(1).result, 0);

    configure("UNRELATED", "10");  // the reply would be the eleventh
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, ETIMEDOUT);
    EXPECT_EQ(result.err, "Cannot send hci command to socket: Connection timed out\n");
    EXPECT_EQ(after_start(result),
              (Messages{downloaded("script_download_init: Downloaded BLE: -1")}));
}

TEST_F(ScriptDownload, ShortEventsOfNoInterestCountAsTries) {
    // An LE Meta event without its subevent: never read past its end, never copied with a
    // negative length; ten of them time the command out.
    configure("OPCODE", "0xfc01");
    // An event whose length byte is 00, so there is no parameter to look at.
    configure("UNRELATED_EVENT", "04 3e 00");
    configure("UNRELATED", "9");
    EXPECT_EQ(run(1).result, 0);
    configure("UNRELATED", "10");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, ETIMEDOUT);
}

// Nine operations make three exchanges. In each narrowed filter the opcode stands at bytes 12 and
// 13, low byte first: 01 fc for 0xfc01, 02 fc for 0xfc02. The 0x0c03 command has no entry because
// the time-out stopped the script before it.
TEST_F(ScriptDownload, PutsTheFilterBackAfterEveryExchange) {
    configure("OPCODE", "0xfc02");
    configure("SILENT", "1");  // the second command times out: its filter comes back too
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, ETIMEDOUT);
    const Packets operations = filter_operations();
    const std::string zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // The version read, then 0xfc01, then 0xfc02: each get, narrow, restore.
    EXPECT_EQ(
        operations,
        (Packets{
            "get " + zero, "set 10 00 00 00 01 c0 00 00 00 00 00 40 01 10 00 00", "set " + zero,
            "get " + zero, "set 10 00 00 00 00 c0 00 00 00 00 00 40 01 fc 00 00", "set " + zero,
            "get " + zero, "set 10 00 00 00 00 c0 00 00 00 00 00 40 02 fc 00 00", "set " + zero}));
}

}  // namespace
}  // namespace kelvar_test
