#pragma once
// Writing HCI commands to a raw HCI socket and waiting for their completion. The socket is
// borrowed: the caller opened it and closes it.
#include <cstdint>

#include "unique_fd.h"

namespace kelvar {

struct HciCommandRequest {
    uint16_t ogf = 0;
    uint16_t ocf = 0;
    int awaited_event = 0;  // besides the Command Complete; for LE Meta, the subevent code
    const void* params = nullptr;
    int param_len = 0;  // 0 to 255; only the low byte is sent
    void* reply = nullptr;
    int reply_len = 0;  // in: capacity of reply; out: bytes copied
};

// One command packet in a single gathered write, repeated on EAGAIN and EINTR.
// 0, or -1 with errno set.
int bt_cortex_write_hci_cmd(addons::borrowed_fd sock, uint16_t ogf, uint16_t ocf, uint8_t param_len,
                            const void* params);

// Writes the request's command and waits for its reply (10 events, 1000 ms), with the socket's
// filter narrowed for the wait and put back afterwards. 0 with the reply copied, or -1 with errno
// set (EIO for a failed Command Status, ETIMEDOUT when the reply did not come).
int bt_cortex_hci_request(addons::borrowed_fd sock, HciCommandRequest& request);

}  // namespace kelvar
