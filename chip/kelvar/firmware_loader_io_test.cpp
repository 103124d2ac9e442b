// Firmware downloads when the machine fails them midway: the socket's send failing, no event or
// a short event for a command in the middle of the script, and the script's storage failing to
// read. Each ends with the stated result and errno, the socket's filter put back after every
// exchange, and nothing left open (KelvarTest::run checks the descriptors).
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "kelvar.h"
#include "kelvar_test_fixture.h"
#include "kelvar_test_script_read_fault.h"

namespace kelvar_test {
namespace {

Message downloaded(int result) {
    return {"script_download_init",
            "script_download_init: Downloaded BLE: " + std::to_string(result)};
}

class ScriptDownloadFaults : public KelvarTest {
protected:
    void SetUp() override {
        KelvarTest::SetUp();
        // Records at offsets 32 (11 bytes), 43 (8), 51 (8) and 59 (8); the file ends at 67.
        write_script("BLE_10.6.bts",
                     "command 0xfc01 01 02 03\n"
                     "delay 0\n"
                     "command 0xfc02\n"
                     "command 0x0c03\n");
    }
    void TearDown() override {
        clear_script_read_fault();
        KelvarTest::TearDown();
    }
    // A new directory, script and configuration, for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // Every exchange took the filter, narrowed it and put the one it took back.
    void expect_filter_restored_every_time() {
        const Packets operations = filter_operations();
        ASSERT_EQ(operations.size() % 3, 0u);
        for (size_t i = 0; i < operations.size(); i += 3) {
            ASSERT_EQ(operations[i].rfind("get ", 0), 0u) << operations[i];
            EXPECT_EQ(operations[i + 1].rfind("set ", 0), 0u) << operations[i + 1];
            EXPECT_EQ(operations[i + 2], "set " + operations[i].substr(4)) << i;
        }
    }

    const Packets script_packets{"01 01 fc 03 01 02 03", "01 02 fc 00", "01 03 0c 00"};
};

TEST_F(ScriptDownloadFaults, TheSocketFailingForACommandMidwayStopsTheScriptWithItsErrno) {
    struct Case {
        const char* name;
        // HCI_SIM_<name> (for 0xfc02); ANSWERS names the text of the answers file
        std::vector<std::pair<std::string, std::string>> settings;
        int result;
        int error;
        const char* perror_line;
        size_t packets;  // how many of the script's commands the controller got
    };
    const Case cases[] = {
        {"the send fails",
         {{"WRITE_ERRNO", "EIO"}},
         -1,
         EIO,
         "Cannot send hci command to socket: Input/output error\n",
         1},
        {"the peer is gone",
         {{"WRITE_ERRNO", "EPIPE"}},
         -1,
         EPIPE,
         "Cannot send hci command to socket: Broken pipe\n",
         1},
        {"the send is interrupted, then goes", {{"WRITE_ERRNO", "EINTR:3"}}, 0, 0, "", 3},
        {"the send would block, then goes", {{"WRITE_ERRNO", "EAGAIN:3"}}, 0, 0, "", 3},
        {"no event comes",
         {{"SILENT", "1"}},
         -1,
         ETIMEDOUT,
         "Cannot send hci command to socket: Connection timed out\n",
         2},
        // Scripted answers for the version read, 0xfc01 and 0xfc02. Cut inside its opcode, a
        // Command Complete never passes the opcode filter: the wait goes on for the real one.
        {"a short event",
         {{"ANSWERS", "answer\nanswer\n04 0e 02 01 02\n"}},
         -1,
         ETIMEDOUT,
         "Cannot send hci command to socket: Connection timed out\n",
         2},
        {"a short event, then the answer",
         {{"ANSWERS", "answer\nanswer\n04 0e 02 01 02 ; answer\n"}},
         0,
         0,
         "",
         3},
        // One that passes (an LE Meta event without its subevent) counts as a try.
        {"a short event of no interest, then the answer",
         {{"ANSWERS", "answer\nanswer\n04 3e 00 ; answer\n"}},
         0,
         0,
         "",
         3},
    };
    for (const auto& c : cases) {
        fresh();
        configure("OPCODE", "0xfc02");
        for (const auto& [name, value] : c.settings) {
            if (name == "ANSWERS") {
                // The answers go into a file of their own.
                std::ofstream(directory_ / "answers") << value;
                configure(name, (directory_ / "answers").string());
            } else {
                configure(name, value);
            }
        }
        const CallResult result = run(1);
        EXPECT_EQ(result.result, c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(result.error, c.error) << c.name;
        }
        EXPECT_EQ(result.err, c.perror_line) << c.name;
        EXPECT_EQ(after_start(result).back(), downloaded(c.result)) << c.name;
        Packets expected{kVersionCommand};
        expected.insert(expected.end(), script_packets.begin(),
                        script_packets.begin() + static_cast<long>(c.packets));
        EXPECT_EQ(received(), expected) << c.name;
        expect_filter_restored_every_time();
    }
}

TEST_F(ScriptDownloadFaults, AScriptThatFailsToReadMidwayIsAFailedDownloadWithTheReadError) {
    struct Case {
        const char* name;
        size_t good_bytes;
        Messages messages;  // after the three lines every call of command 1 starts with
        size_t packets;
    };
    const Message not_found{"bt_cortex_load_and_send_script",
                            "bt_cortex_load_and_send_script: Cannot find firmware file: "
                            "/system/etc/firmware/BLE_10.6.bts"};
    const Message cannot_read{"bt_cortex_load_and_send_script",
                              "bt_cortex_load_and_send_script: Cannot read the file "
                              "(/system/etc/firmware/BLE_10.6.bts) "};
    const Case cases[] = {
        {"inside the header",
         20,
         {{"bt_cortex_check_script_hdr", "bt_cortex_check_script_hdr: can't read firmware file"},
          not_found,
          kBlank,
          downloaded(-1)},
         0},
        {"at the first record", 32, {kEndOfFile, kBlank, cannot_read, kBlank, downloaded(-1)}, 0},
        {"at a record's header", 43, {kEndOfFile, kBlank, downloaded(-1)}, 1},
        {"inside a record's header", 45, {kEndOfFile, kBlank, downloaded(-1)}, 1},
        {"inside a record's data", 47, {kShortRecord, kBlank, downloaded(-1)}, 1},
        {"at the last record", 59, {kEndOfFile, kBlank, downloaded(-1)}, 2},
    };
    for (const auto& c : cases) {
        fresh();
        fail_script_reads("/BLE_10.6.bts", c.good_bytes, EIO);
        const CallResult result = run(1);
        EXPECT_EQ(result.result, -1) << c.name;
        EXPECT_EQ(result.error, EIO) << c.name;
        EXPECT_EQ(after_start(result), c.messages) << c.name;
        Packets expected{kVersionCommand};
        expected.insert(expected.end(), script_packets.begin(),
                        script_packets.begin() + static_cast<long>(c.packets));
        EXPECT_EQ(received(), expected) << c.name;
        expect_filter_restored_every_time();
    }
    // A fault beyond the file's end is never met: the end of the file is the script's
    // successful end.
    fresh();
    fail_script_reads("/BLE_10.6.bts", 68, EIO);
    const CallResult result = run(1);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(after_start(result), (Messages{kEndOfFile, kBlank, downloaded(0)}));
}

}  // namespace
}  // namespace kelvar_test
