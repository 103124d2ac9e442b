#pragma once
// The firmware script (".bts") reader and loader, and the choice of script for a feature.
//
// One script at a time: the open file, the current action type and the action buffer are one
// module-level record (firmware_loader.cpp).
#include <cstdio>

#include "unique_fd.h"

namespace kelvar {

// The firmware directory of the phone; fixed at build time.
constexpr const char kFirmwareDirectory[] = "/system/etc/firmware/";

enum Feature { kFeatureBle = 1, kFeatureAnt = 2, kFeatureWbs = 3 };

// Reads the next action record of `file` into the loader state; the data size (0 to 512), or -1
// at the end of the script, for an oversized or short record, or with no open file.
int bt_cortex_fw_get_next_cmd(FILE* file);

// Sends the command of the current action on the (borrowed) socket and checks its status.
// 0, or -1 with errno set (EIO for a non-zero status).
int bt_cortex_send_fw_cmd(addons::borrowed_fd sock);

// Runs the script at `path` on the (borrowed) socket; 0, or -1.
int bt_cortex_load_and_send_script(addons::borrowed_fd sock, const char* path);

// Runs the script of `feature` for the chip and major version in bt_cortex_info; the loader's
// result, or 0 when there is nothing to download.
int script_download_init(int feature);

}  // namespace kelvar
