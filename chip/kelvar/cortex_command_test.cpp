// set_cortex_command on the controller stand-in: opening the controller, the version read and
// its decoding, and the codec configuration.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvar.h"
#include "kelvar_test_fixture.h"

namespace kelvar_test {
namespace {

// Builds an expected entry tagged set_cortex_command. The first string of a Message is the name of
// the printing function, so the right text from the wrong function still fails the comparison. The
// text's own prefix may differ from the tag: the chip line starts with script_download_init but is
// printed by set_cortex_command.
Message command_line(const std::string& text) {
    return {"set_cortex_command", text};
}
Message codec_line(const std::string& text) {
    return {"codec_config", text};
}

// Printed before the controller is opened, so it is expected even when the socket or the bind
// fails.
const Message kModule1 = command_line("kelvar: set_cortex_firmware module= 1");
const Message kChip10Major6 = command_line("script_download_init: chip: 10, maj_ver= 6, min_ver=0");

class CortexCommand : public KelvarTest {};

// One LMP subversion and what it must decode to: bits 10 to 14 are the chip, bits 7 to 9 the major
// version, and bit 15 adds 8 to the latter. For 0xAB00 the chip bits give 10 and the major version
// is 6 + 8 = 14.
struct Decoding {
    unsigned lmp_subver;
    unsigned chip;
    unsigned maj_ver;
};

TEST_F(CortexCommand, DecodesChipAndMajorVersionFromTheLmpSubversion) {
    const Decoding cases[] = {
        {0x2B00, 10, 6},   // chip 10, major 6
        {0x2900, 10, 2},   // major 2
        {0x2B80, 10, 7},   // major 7
        {0xAB00, 10, 14},  // bit 15 adds 8 to the major version
        {0x8000, 0, 8},    // bit 15 alone
        {0x1B7F, 6, 6},    // low bits ignored, chip 6
        {0x7FFF, 31, 7},   // every chip and major bit without bit 15
        {0xFFFF, 31, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "lmp_subver 0x" << c.lmp_subver);
        configure("LMP_SUBVER", std::to_string(c.lmp_subver));
        // Command 4 names neither a script nor a codec, so the call does nothing after the version
        // read and its zero result depends on that read alone.
        const CallResult result = run(4);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(bt_cortex_info.lmp_subver, c.lmp_subver);
        EXPECT_EQ(bt_cortex_info.chip, c.chip);
        EXPECT_EQ(bt_cortex_info.maj_ver, c.maj_ver);
        EXPECT_EQ(bt_cortex_info.min_ver, 0) << "the library never writes min_ver";
        EXPECT_GE(bt_cortex_info.sock, 0) << "the socket number of the call stays behind";
    }
}

TEST_F(CortexCommand, ChipOtherThanTenReturnsZeroAfterTheModuleLineOnly) {
    configure("LMP_SUBVER", "0x1B00");  // chip 6, major 6
    // On chip 10 these numbers lead to three scripts, two codecs and the unknown-number message.
    // Here even the chip line is missing from the output, so the chip is tested before the command
    // is looked at.
    for (unsigned command : {1u, 2u, 3u, 11u, 12u, 4u}) {
        SCOPED_TRACE(command);
        const CallResult result = run(command);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(result.out, Messages{command_line("kelvar: set_cortex_firmware module= " +
                                                    std::to_string(command))});
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(received(), Packets(6, kVersionCommand)) << "only the version read, once a call";
}

TEST_F(CortexCommand, CvsdWritesTheTwoNarrowBandCodecPacketsAfterTheVersionRead) {
    const CallResult result = run(11);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.out, (Messages{
                              command_line("kelvar: set_cortex_firmware module= 11"),
                              kChip10Major6,
                              command_line("kelvar: configuring bt and host codecs to CVSD"),
                              codec_line("kelvar: codec_config: configuring K7xx chip's codec"),
                              codec_line("kelvar: codec_config: configuring host's codec"),
                          }));
    // A packet is 01, the opcode low byte first, the parameter length and the parameters: 01 06 fd
    // 22 is opcode 0xfd06 with 34 bytes. Parameter bytes 3 to 6, 40 1f 00 00, are 0x1f40 = 8000
    // read little-endian. Comparing the whole list also fixes the order, 0xfd06 before 0xfd36.
    EXPECT_EQ(received(),
              (Packets{kVersionCommand,
                       "01 06 fd 22 00 0c 00 40 1f 00 00 01 00 01 00 00 10 00 01 00 01 10 00 01 00 "
                       "00 00 10 00 11 00 01 10 00 11 00 00 00",
                       "01 36 fd 09 1a 00 64 00 01 10 00 01 0c"}));
}

TEST_F(CortexCommand, MsbcWritesTheTwoWideBandCodecPackets) {
    const CallResult result = run(12);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.out, (Messages{
                              command_line("kelvar: set_cortex_firmware module= 12"),
                              kChip10Major6,
                              command_line("kelvar: configuring bt and host codecs to mSBC"),
                              codec_line("kelvar: codec_config: configuring K7xx chip's codec"),
                              codec_line("kelvar: codec_config: configuring host's codec"),
                          }));
    // Two places differ from the CVSD packets: the sample frequency, 80 3e 00 00 or 0x3e80 =
    // 16000, and the last byte of the 0xfd36 packet, 14 instead of 0c.
    EXPECT_EQ(received(),
              (Packets{kVersionCommand,
                       "01 06 fd 22 00 0c 00 80 3e 00 00 01 00 01 00 00 10 00 01 00 01 10 00 01 00 "
                       "00 00 10 00 11 00 01 10 00 11 00 00 00",
                       "01 36 fd 09 1a 00 64 00 01 10 00 01 14"}));
}

TEST_F(CortexCommand, ExportsTheCodecParameterBlocksAsSent) {
    // Neither codec test expects a 26-byte parameter block in a packet, so the contents of this
    // exported array are pinned here alone.
    const uint8_t enhanced[26] = {0, 0, 0, 0, 0, 0, 4, 4, 1, 0, 0, 0, 0,
                                  0, 0, 0, 4, 4, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(std::begin(write_codec_config_enhanced_cmd_param),
                                   std::end(write_codec_config_enhanced_cmd_param)),
              std::vector<uint8_t>(std::begin(enhanced), std::end(enhanced)));
    // The two codec blocks differ only in the sample frequency, bytes 3 to 6.
    for (size_t i = 0; i < 34; ++i) {
        // Comparing the blocks with each other is enough for the remaining bytes, since the two
        // packet tests already fix their actual values. Indexes 3 to 6 hold the frequency, which
        // must differ.
        if (i >= 3 && i <= 6) continue;
        EXPECT_EQ(write_codec_config_sample_freq_8_khz_cmd_param[i],
                  write_codec_config_sample_freq_16_khz_cmd_param[i])
            << i;
    }
}

TEST_F(CortexCommand, AnUnknownCommandNumberIsReportedAndReturnsZero) {
    // The values sit at the edges of the known numbers: 0 and 4 around 1 to 3, 10 and 13 around 11
    // and 12, and the largest 32-bit value.
    for (unsigned command : {0u, 4u, 10u, 13u, 4294967295u}) {
        SCOPED_TRACE(command);
        const CallResult result = run(command);
        EXPECT_EQ(result.result, 0);
        // The library prints the number as signed, so 4294967295 is expected as -1; the cast gives
        // the expected text the same form.
        const std::string number = std::to_string(static_cast<int>(command));
        EXPECT_EQ(
            result.out,
            (Messages{command_line("kelvar: set_cortex_firmware module= " + number), kChip10Major6,
                      command_line("kelvar: Invalid cortex command number " + number)}));
    }
    EXPECT_EQ(received(), Packets(5, kVersionCommand));
}

TEST_F(CortexCommand, MinVerIsPrintedAsTheCallerLeftIt) {
    bt_cortex_info.min_ver = 3;
    const CallResult result = run(4);
    // Stops the test before out[1] is read from a list that is too short.
    ASSERT_GE(result.out.size(), 2u);
    EXPECT_EQ(result.out[1], command_line("script_download_init: chip: 10, maj_ver= 6, min_ver=3"));
}

// A kind of missing controller, the errno the call must leave, and the full line with the Linux
// error text and number.
struct OpenFailure {
    const char* controller;
    int error;
    const char* text;
};

TEST_F(CortexCommand, AFailingSocketOrBindIsReportedWithItsError) {
    const OpenFailure cases[] = {
        {"absent", ENODEV, "script_download_init: Can't open device hci0: No such device (19)"},
        {"none", EAFNOSUPPORT,
         "script_download_init: Can't open device hci0: Address family not supported by "
         "protocol (97)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        configure("CONTROLLER", c.controller);
        // A value no failed open would leave by itself, so the -1 expected below shows that the
        // call overwrote the field.
        bt_cortex_info.sock = 42;
        const CallResult result = run(1);
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(bt_cortex_info.sock, -1);
        EXPECT_EQ(result.out, (Messages{kModule1, command_line(c.text)}));
    }
    EXPECT_EQ(received(), Packets{});
}

struct VersionFailure {
    const char* setting;
    const char* value;
    int error;
};

// All four ways of failing must end alike: result -1, the error in errno, one message naming it,
// and no further packet.
TEST_F(CortexCommand, AFailingVersionReadIsReportedAndNothingMoreIsSent) {
    const VersionFailure cases[] = {
        {"VERSION_STATUS", "0x0c", EIO},  // Command Complete with a non-zero status
        {"COMMAND_STATUS", "0x01", EIO},  // refused in its Command Status
        {"UNRELATED", "10", ETIMEDOUT},   // ten events of no interest first
        {"WRITE_ERRNO", "EPIPE", EPIPE},  // the command cannot be written
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        configure(c.setting, c.value);
        // Command 11 is used because a call that carried on past the failed read would send codec
        // packets, which the final check on received() would then show.
        const CallResult result = run(11);
        // Settings are environment variables that last until changed, so each one is removed
        // before the next case; otherwise two faults would act on the same call.
        unsetenv((std::string("HCI_SIM_") + c.setting).c_str());
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.out,
                  (Messages{command_line("kelvar: set_cortex_firmware module= 11"),
                            command_line("script_download_init : Can't read version info for "
                                         "hci0: " +
                                         std::string(strerror(c.error)) + " (" +
                                         std::to_string(c.error) + ")"),
                            kBlank}));
    }
    // Only version reads that got written; no codec packet followed any of them.
    EXPECT_EQ(received(), Packets(3, kVersionCommand));
}

TEST_F(CortexCommand, ASilentControllerTimesTheVersionReadOut) {
    configure("SILENT", "1");
    const CallResult result = run(1);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.error, ETIMEDOUT);
    ASSERT_EQ(result.out.size(), 3u);
    EXPECT_EQ(
        result.out[1].text,
        "script_download_init : Can't read version info for hci0: Connection timed out (110)");
}

TEST_F(CortexCommand, AVersionReplyShorterThanNineBytesIsAFailedRead) {
    // The Command Complete keeps ncmd and the opcode (3 bytes) and then 0 to 8 of the 9 reply
    // bytes; none of these may be decoded.
    for (int kept = 3; kept < 12; ++kept) {
        SCOPED_TRACE(kept);
        configure("TRUNCATE", std::to_string(kept));
        // A marker for the check below: had a short reply been decoded, this value would have been
        // replaced.
        bt_cortex_info.lmp_subver = 0x1234;
        const CallResult result = run(1);
        EXPECT_EQ(result.result, -1);
        EXPECT_EQ(result.error, EIO);
        EXPECT_EQ(bt_cortex_info.lmp_subver, 0x1234) << "nothing stale was decoded";
        ASSERT_EQ(result.out.size(), 3u);
        EXPECT_EQ(
            result.out[1].text,
            "script_download_init : Can't read version info for hci0: Input/output error (5)");
    }
    configure("TRUNCATE", "12");  // the whole reply
    // The control case: 3 bytes of ncmd and opcode plus 9 reply bytes make 12, and with all of
    // them present the same path succeeds.
    EXPECT_EQ(run(4).result, 0);
    EXPECT_EQ(bt_cortex_info.chip, 10);
}

TEST_F(CortexCommand, ShortEventsOfNoInterestAreSkippedWhileWaiting) {
    // LE Meta without its subevent byte, and without even its length byte: neither may be read
    // past its end (with the awaited event 0 a stale zero would pass for the subevent); the
    // version reply after them still counts.
    for (const char* event : {"04 3e 00", "04 3e"}) {
        SCOPED_TRACE(event);
        // Three such events stay below the ten that end a wait, so only their handling can make
        // the call fail.
        configure("UNRELATED", "3");
        configure("UNRELATED_EVENT", event);
        const CallResult result = run(4);
        EXPECT_EQ(result.result, 0);
        EXPECT_EQ(bt_cortex_info.chip, 10);
    }
}

TEST_F(CortexCommand, AnInterruptedWriteIsRepeated) {
    configure("WRITE_ERRNO", "EINTR:2");
    EXPECT_EQ(run(4).result, 0);
    configure("WRITE_ERRNO", "EAGAIN:3");
    EXPECT_EQ(run(4).result, 0);
    // One version read for each of the two calls: a repeated write neither loses the command nor
    // sends it twice.
    EXPECT_EQ(received(), Packets(2, kVersionCommand));
}

TEST_F(CortexCommand, AFailedCodecWriteStopsTheConfiguration) {
    configure("WRITE_ERRNO", "EIO");
    // Limits the write error to the first codec command; without it the version read would fail
    // and codec_config would not be reached.
    configure("OPCODE", "0xfd06");
    CallResult result = run(12);
    EXPECT_EQ(result.result, -1);
    EXPECT_EQ(result.out,
              (Messages{command_line("kelvar: set_cortex_firmware module= 12"), kChip10Major6,
                        command_line("kelvar: configuring bt and host codecs to mSBC"),
                        codec_line("kelvar: codec_config: configuring K7xx chip's codec"),
                        codec_line("kelvar: codec_config: send HCI command failed")}));
    EXPECT_EQ(received(), Packets{kVersionCommand}) << "the host codec command is not sent";

    // Moves the fault to the second codec command, so the chip's packet now gets through before
    // the failure.
    configure("OPCODE", "0xfd36");
    result = run(12);
    EXPECT_EQ(result.result, -1);
    ASSERT_EQ(result.out.size(), 6u);
    EXPECT_EQ(result.out[4], codec_line("kelvar: codec_config: configuring host's codec"));
    EXPECT_EQ(result.out[5], codec_line("kelvar: codec_config: send HCI command failed"));
    // The packets of both runs add up: one version read from the first, then a version read and
    // the 0xfd06 packet from the second.
    EXPECT_EQ(received().size(), 3u);
}

TEST_F(CortexCommand, TheVersionReadNarrowsTheFilterAndPutsItBack) {
    EXPECT_EQ(run(4).result, 0);
    const std::string zero = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    // Event packets; Command Complete, Command Status and the awaited event 0; LE Meta; 0x1001.
    EXPECT_EQ(filter_operations(),
              (Packets{"get " + zero, "set 10 00 00 00 01 c0 00 00 00 00 00 40 01 10 00 00",
                       "set " + zero}));
}

}  // namespace
}  // namespace kelvar_test
