// Dumps arbitrary bytes as a firmware script.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bts_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> script(data, data + size);
    bool loadable = false;
    hci_sim::dump_bts(script, loadable);
    return 0;
}
