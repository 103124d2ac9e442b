#include "firmware_loader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "hci_command.h"
#include "kelvar.h"
#include "kelvar_print.h"

namespace kelvar {
namespace {

constexpr uint32_t kScriptMagic = 0x42535442;  // "BTSB"
constexpr size_t kHeaderSize = 32;
constexpr size_t kActionBufferSize = 512;
constexpr size_t kReplyBufferSize = 1024;

enum ActionType : uint16_t {
    kActionSendCommand = 1,
    kActionWaitEvent = 2,
    kActionSerial = 3,
    kActionDelay = 4,
    kActionRunScript = 5,
    kActionRemarks = 6,
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using ScriptFile = std::unique_ptr<FILE, FileCloser>;

// The loader's state: the script being run, and its current action.
struct Loader {
    ScriptFile file;
    uint16_t action_type = 0;
    uint8_t action[kActionBufferSize] = {};
};
Loader loader;

uint16_t le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
uint32_t le32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A file that is there but is no script gives ENOEXEC, so that the caller's errno says why the
// download failed; a read error keeps its own errno. The file is closed first: fclose may change
// errno.
ScriptFile not_a_script(ScriptFile file) {
    const int error = std::ferror(file.get()) ? errno : ENOEXEC;
    file.reset();
    errno = error;
    return nullptr;
}

// Opens the script and checks its header; the open file, or null after the message (errno set).
ScriptFile bt_cortex_check_script_hdr(const char* path) {
    ScriptFile file(std::fopen(path, "rb"));
    if (!file) {
        KELVAR_PRINT(__func__, "bt_cortex_check_script_hdr: can't open firmware file\n");
        return nullptr;
    }
    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, sizeof(header), file.get()) != sizeof(header)) {
        KELVAR_PRINT(__func__, "bt_cortex_check_script_hdr: can't read firmware file\n");
        return not_a_script(std::move(file));
    }
    if (le32(header) != kScriptMagic) {
        KELVAR_PRINT(__func__, "bt_cortex_check_script_hdr: not a legal VX firmware file\n\n");
        return not_a_script(std::move(file));
    }
    return file;
}

// Carries out the current action; -1 only when a command failed.
int bt_cortex_process_fw_cmd(addons::borrowed_fd sock) {
    switch (loader.action_type) {
    case kActionSendCommand: return bt_cortex_send_fw_cmd(sock);
    case kActionDelay:
        std::this_thread::sleep_for(std::chrono::milliseconds(le32(loader.action)));
        return 0;
    case kActionWaitEvent:
    case kActionSerial:
    case kActionRemarks: return 0;
    default:
        KELVAR_PRINT(__func__, "bt_cortex_process_fw_cmd:Unknown firmware cmd type (%d)\n\n",
                     loader.action_type);
        return 0;
    }
}

}  // namespace

int bt_cortex_fw_get_next_cmd(FILE* file) {
    if (!file) return -1;
    uint8_t header[4];
    if (std::fread(header, 1, sizeof(header), file) != sizeof(header)) {
        const int error = errno;  // a read error's own; printing may change it
        KELVAR_PRINT(__func__,
                     "bt_cortex_fw_get_next_cmd:Failed to read cmd header or END of file\n\n");
        errno = error;
        return -1;
    }
    const size_t size = le16(header + 2);
    if (size > kActionBufferSize) {
        KELVAR_PRINT(__func__,
                     "bt_cortex_fw_get_next_cmd: not enough space to read next action\n\n");
        return -1;
    }
    if (std::fread(loader.action, 1, size, file) != size) {
        const int error = errno;
        KELVAR_PRINT(__func__, "bt_cortex_fw_get_next_cmd: fread failed to read next action\n\n");
        errno = error;
        return -1;
    }
    // Bytes past this record read as zero, so that nothing of an earlier record becomes part
    // of this one (a short delay record, a command whose length byte exceeds its record).
    std::fill(loader.action + size, loader.action + kActionBufferSize, 0);
    loader.action_type = le16(header);
    return static_cast<int>(size);
}

int bt_cortex_send_fw_cmd(addons::borrowed_fd sock) {
    uint8_t reply[kReplyBufferSize] = {};
    const uint16_t opcode = le16(loader.action + 1);
    HciCommandRequest request;
    request.ogf = opcode >> 10;
    request.ocf = opcode & 0x3FF;
    request.param_len = loader.action[3];
    request.params = loader.action + 4;
    request.awaited_event = 0x0E;
    request.reply = reply;
    request.reply_len = sizeof(reply);
    if (bt_cortex_hci_request(sock, request) < 0) {
        const int error = errno;  // perror may change it
        std::perror("Cannot send hci command to socket");
        errno = error;
        return -1;
    }
    // A Command Complete without a status byte is no proof of success.
    if (request.reply_len < 1 || reply[0] != 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int bt_cortex_load_and_send_script(addons::borrowed_fd sock, const char* path) {
    loader.file = bt_cortex_check_script_hdr(path);
    if (!loader.file) {
        KELVAR_PRINT(__func__, "bt_cortex_load_and_send_script: Cannot find firmware file: %s\n\n",
                     path);
        return -1;
    }
    if (bt_cortex_fw_get_next_cmd(loader.file.get()) < 0) {
        KELVAR_PRINT(__func__, "bt_cortex_load_and_send_script: Cannot read the file (%s) \n\n",
                     path);
        not_a_script(std::move(loader.file));
        return -1;
    }
    do {
        if (bt_cortex_process_fw_cmd(sock) < 0) {
            const int error = errno;
            loader.file.reset();
            errno = error;
            return -1;
        }
    } while (bt_cortex_fw_get_next_cmd(loader.file.get()) >= 0);
    // The end of the file, or a malformed tail, ends the script as a success; a read that
    // failed (the storage's error) is no end of the script: the rest of it was never sent.
    if (std::ferror(loader.file.get())) {
        const int error = errno;
        loader.file.reset();
        errno = error;
        return -1;
    }
    loader.file.reset();
    return 0;
}

int script_download_init(int feature) {
    const int chip = bt_cortex_info.chip;
    const int maj_ver = bt_cortex_info.maj_ver;
    if (maj_ver == 2) {
        KELVAR_PRINT(__func__, "script_download_init: chip is not 6 or 7 Default!\n");
        return 0;
    }
    if (maj_ver != 6) {
        KELVAR_PRINT(__func__, "script_download_init: min_ver is not 2 or 6 Default!\n");
        return 0;
    }
    const char* script;
    switch (feature) {
    case kFeatureBle: script = "BLE"; break;
    case kFeatureAnt: script = "ANT"; break;
    case kFeatureWbs: script = "AVPR"; break;
    default: return 0;
    }
    char path[256] = {};
    std::snprintf(path, sizeof(path), "%s%s_%d.%d.bts", kFirmwareDirectory, script, chip, maj_ver);
    const int result = bt_cortex_load_and_send_script(bt_cortex_info.sock, path);
    switch (feature) {
    case kFeatureBle:
        KELVAR_PRINT(__func__, "script_download_init: Downloaded BLE: %d\n", result);
        break;
    case kFeatureAnt:
        KELVAR_PRINT(__func__, "script_download_init: Downloaded ANT: %d!\n", result);
        break;
    default: KELVAR_PRINT(__func__, "script_download_init: Downloaded WBS: %d\n", result); break;
    }
    return result;
}

}  // namespace kelvar
