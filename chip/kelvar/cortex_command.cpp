// The library's entry point: one raw HCI socket per call, the controller's version, then a
// firmware script or the codec configuration.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "firmware_loader.h"
#include "hci_command.h"
#include "hci_defs.h"
#include "kelvar.h"
#include "kelvar_print.h"
#include "unique_fd.h"

// The library's interface: the only names it exports.
#pragma GCC visibility push(default)
extern "C" {

// Process-wide state that cortex_command fills and codec_config reads. Its sock is a plain copy of
// the descriptor number; the unique_fd in cortex_command owns the socket.
BtCortexInfo bt_cortex_info = {};

const uint8_t write_codec_config_sample_freq_8_khz_cmd_param[34] = {
    0x00, 0x0C, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
    0x10, 0x00, 0x01, 0x00, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x11, 0x00, 0x01, 0x10, 0x00, 0x11, 0x00, 0x00, 0x00};
// Differs from the 8 kHz table only in its fourth and fifth bytes. Both must keep the same size,
// because codec_config sends either one with the size of the 8 kHz table.
const uint8_t write_codec_config_sample_freq_16_khz_cmd_param[34] = {
    0x00, 0x0C, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
    0x10, 0x00, 0x01, 0x00, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x11, 0x00, 0x01, 0x10, 0x00, 0x11, 0x00, 0x00, 0x00};
const uint8_t set_host_codec_sample_freq_8_khz_cmd_param[9] = {0x1A, 0x00, 0x64, 0x00, 0x01,
                                                               0x10, 0x00, 0x01, 0x0C};
// Only the last byte differs from the 8 kHz table, and the equal size matters here in the same
// way.
const uint8_t set_host_codec_sample_freq_16_khz_cmd_param[9] = {0x1A, 0x00, 0x64, 0x00, 0x01,
                                                                0x10, 0x00, 0x01, 0x14};
const uint8_t write_codec_config_enhanced_cmd_param[26] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x04, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

}  // extern "C"
#pragma GCC visibility pop

// Callers reach the exported variable by these offsets, so moving or resizing a field has to stop
// the build.
static_assert(offsetof(BtCortexInfo, sock) == 0 && offsetof(BtCortexInfo, lmp_subver) == 4 &&
                  offsetof(BtCortexInfo, chip) == 6 && offsetof(BtCortexInfo, min_ver) == 8 &&
                  offsetof(BtCortexInfo, maj_ver) == 10 && sizeof(BtCortexInfo) == 12,
              "bt_cortex_info keeps its published layout");

namespace kelvar {
namespace {

constexpr uint8_t kCodingFormatCvsd = 0x02;
constexpr uint8_t kCodingFormatMsbc = 0x05;
constexpr uint16_t kOgfInformational = 0x04;
constexpr uint16_t kOcfReadLocalVersion = 0x0001;
// Group and command number combine into the opcode as (ogf << 10) | ocf: 0x3F with 0x106 gives
// 0xFD06, sent low byte first as 06 fd.
constexpr uint16_t kOgfVendor = 0x3F;
constexpr uint16_t kOcfWriteCodecConfig = 0x106;
constexpr uint16_t kOcfSetHostCodec = 0x136;
constexpr int kVersionReplySize = 9;
constexpr uint16_t kChipOfInterest = 10;

// Opens a raw HCI socket bound to controller 0; -1 with errno set.
addons::unique_fd open_controller() {
    addons::unique_fd sock(socket(kAfBluetooth, SOCK_RAW, kBtprotoHci));
    if (!sock) return sock;
    SockaddrHci address{};
    address.family = kAfBluetooth;
    address.dev = 0;
    address.channel = kHciChannelRaw;
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        sock.reset();  // keeps the bind's errno
    }
    return sock;
}

// Reads Read Local Version Information into `lmp_subver`; 0, or -1 with errno set.
int read_lmp_subversion(addons::borrowed_fd sock, uint16_t& lmp_subver) {
    uint8_t reply[kVersionReplySize] = {};
    HciCommandRequest request;
    request.ogf = kOgfInformational;
    request.ocf = kOcfReadLocalVersion;
    request.reply = reply;
    request.reply_len = sizeof(reply);
    if (bt_cortex_hci_request(sock, request) < 0) return -1;
    // status, HCI version, HCI revision (2), LMP version, manufacturer (2), LMP subversion (2);
    // a shorter reply would leave the subversion undecided.
    if (request.reply_len < kVersionReplySize || reply[0] != 0) {
        errno = EIO;
        return -1;
    }
    lmp_subver = static_cast<uint16_t>(reply[7] | (reply[8] << 8));
    return 0;
}

}  // namespace

// Sends two vendor commands, the chip's configuration and then the host's, stopping at the first
// that fails. Any format other than CVSD selects the 16 kHz tables.
int codec_config(uint8_t coding_format) {
    const bool narrow_band = coding_format == kCodingFormatCvsd;
    const uint8_t* codec = narrow_band ? write_codec_config_sample_freq_8_khz_cmd_param
                                       : write_codec_config_sample_freq_16_khz_cmd_param;
    const uint8_t* host = narrow_band ? set_host_codec_sample_freq_8_khz_cmd_param
                                      : set_host_codec_sample_freq_16_khz_cmd_param;
    // Valid only while cortex_command still holds its socket open, so this must run inside that
    // call.
    const int sock = bt_cortex_info.sock;
    KELVAR_PRINT(__func__, "kelvar: codec_config: configuring K7xx chip's codec\n");
    if (bt_cortex_write_hci_cmd(sock, kOgfVendor, kOcfWriteCodecConfig,
                                sizeof(write_codec_config_sample_freq_8_khz_cmd_param),
                                codec) < 0) {
        KELVAR_PRINT(__func__, "kelvar: codec_config: send HCI command failed\n");
        return -1;
    }
    KELVAR_PRINT(__func__, "kelvar: codec_config: configuring host's codec\n");
    if (bt_cortex_write_hci_cmd(sock, kOgfVendor, kOcfSetHostCodec,
                                sizeof(set_host_codec_sample_freq_8_khz_cmd_param), host) < 0) {
        KELVAR_PRINT(__func__, "kelvar: codec_config: send HCI command failed\n");
        // The chip's configuration has already been sent by now and is not undone.
        return -1;
    }
    return 0;
}

int cortex_command(unsigned int command) {
    static constexpr char routine[] = "set_cortex_command";
    KELVAR_PRINT(routine, "kelvar: set_cortex_firmware module= %d\n", static_cast<int>(command));

    addons::unique_fd sock = open_controller();
    if (!sock) {
        bt_cortex_info.sock = -1;
        KELVAR_PRINT(routine, "script_download_init: Can't open device hci%d: %s (%d)\n", 0,
                     std::strerror(errno), errno);
        return -1;
    }
    bt_cortex_info.sock = sock.get();

    uint16_t lmp_subver = 0;
    if (read_lmp_subversion(sock, lmp_subver) < 0) {
        KELVAR_PRINT(routine,
                     "script_download_init : Can't read version info for hci%d: %s (%d)\n\n", 0,
                     std::strerror(errno), errno);
        return -1;
    }
    bt_cortex_info.lmp_subver = lmp_subver;
    bt_cortex_info.chip = (lmp_subver >> 10) & 0x1F;
    bt_cortex_info.maj_ver = ((lmp_subver >> 7) & 0x7) | ((lmp_subver & 0x8000) ? 0x8 : 0);
    if (bt_cortex_info.chip != kChipOfInterest) return 0;

    KELVAR_PRINT(routine, "script_download_init: chip: %d, maj_ver= %d, min_ver=%d\n",
                 bt_cortex_info.chip, bt_cortex_info.maj_ver, bt_cortex_info.min_ver);
    switch (command) {
    case 1:
        KELVAR_PRINT(routine, "kelvar: enabling BLE\n");
        return script_download_init(kFeatureBle);
    case 2:
        KELVAR_PRINT(routine, "kelvar: enabling ANT\n");
        return script_download_init(kFeatureAnt);
    case 3:
        KELVAR_PRINT(routine, "kelvar: enabling WBS\n");
        return script_download_init(kFeatureWbs);
    case 11:
        KELVAR_PRINT(routine, "kelvar: configuring bt and host codecs to CVSD\n");
        return codec_config(kCodingFormatCvsd);
    case 12:
        KELVAR_PRINT(routine, "kelvar: configuring bt and host codecs to mSBC\n");
        return codec_config(kCodingFormatMsbc);
    default:
        KELVAR_PRINT(routine, "kelvar: Invalid cortex command number %d\n",
                     static_cast<int>(command));
        return 0;
    }
}

}  // namespace kelvar

// Has C linkage and default visibility so that programs can find it by its plain name.
extern "C" __attribute__((visibility("default"))) int set_cortex_command(unsigned int command) {
    return kelvar::cortex_command(command);
}
