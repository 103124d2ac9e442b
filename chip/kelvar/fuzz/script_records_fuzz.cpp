// Reads every action record of an arbitrary script body the way the loader does.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "firmware_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file) return 0;
    // The reader prints at the end of every script; keep the replay's output readable.
    FILE* saved = stdout;
    stdout = fopen("/dev/null", "w");
    while (kelvar::bt_cortex_fw_get_next_cmd(file) >= 0) {
    }
    fclose(stdout);
    stdout = saved;
    fclose(file);
    return 0;
}
