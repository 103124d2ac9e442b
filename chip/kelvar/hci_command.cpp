#include "hci_command.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hci_defs.h"
#include "hci_event.h"

namespace kelvar {
namespace {

constexpr int kTries = 10;
constexpr int kPollTimeoutMs = 1000;
constexpr int kPollTimeoutStepMs = 10;

constexpr uint32_t kEventPacketType = 1u << kEventPacket;
constexpr uint32_t kCompletionEvents =
    (1u << kEventCommandComplete) | (1u << kEventCommandStatus);  // 0x0000C000
constexpr uint32_t kLeMetaEvent = 1u << (kEventLeMeta - 32);      // 0x40000000

bool retryable(int error) {
    return error == EAGAIN || error == EINTR;
}

int get_filter(addons::borrowed_fd sock, HciFilter& filter) {
    socklen_t length = sizeof(filter);
    return getsockopt(sock.get(), kSolHci, kHciFilterOption, &filter, &length);
}

int set_filter(addons::borrowed_fd sock, const HciFilter& filter) {
    return setsockopt(sock.get(), kSolHci, kHciFilterOption, &filter, sizeof(filter));
}

HciFilter filter_for(uint16_t opcode, int awaited_event) {
    HciFilter filter{};
    filter.type_mask = kEventPacketType;
    filter.event_mask[0] = kCompletionEvents;
    filter.event_mask[1] = kLeMetaEvent;
    // The low six bits pick one bit out of two 32-bit words: 0x13 is bit 19 of word 0, 0x3E is bit
    // 30 of word 1. LE Meta is opened separately above because awaited_event then holds a subevent
    // code, which does not lead to bit 62.
    const int bit = awaited_event & 63;
    filter.event_mask[bit >> 5] |= 1u << (bit & 31);
    filter.opcode = opcode;
    return filter;
}

// Waits for the reply of the command just written; 0 with the reply copied, or -1 with errno.
int await_reply(addons::borrowed_fd sock, uint16_t opcode, HciCommandRequest& request) {
    int tries = kTries;
    int timeout = kPollTimeoutMs;
    uint8_t packet[kMaxEventSize];
    const auto* params = static_cast<const uint8_t*>(request.params);
    const size_t param_len = params ? static_cast<size_t>(std::max(request.param_len, 0)) : 0;
    for (;;) {
        if (timeout != 0) {
            pollfd input{sock.get(), POLLIN, 0};
            int ready;
            while ((ready = poll(&input, 1, timeout)) < 0) {
                if (!retryable(errno)) return -1;
            }
            if (ready == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            timeout = std::max(timeout - kPollTimeoutStepMs, 0);
        }
        ssize_t length;
        while ((length = read(sock.get(), packet, sizeof(packet))) < 0) {
            if (!retryable(errno)) return -1;
        }
        const EventVerdict verdict = classify_event(packet, static_cast<size_t>(length), opcode,
                                                    request.awaited_event, params, param_len);
        if (verdict.kind == EventVerdict::kFailed) {
            errno = EIO;
            return -1;
        }
        if (verdict.kind == EventVerdict::kReply) {
            const size_t capacity = static_cast<size_t>(std::max(request.reply_len, 0));
            const size_t count = std::min(verdict.count, capacity);
            if (count > 0) std::memcpy(request.reply, packet + verdict.offset, count);
            request.reply_len = static_cast<int>(count);
            return 0;
        }
        if (--tries == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

}  // namespace

int bt_cortex_write_hci_cmd(addons::borrowed_fd sock, uint16_t ogf, uint16_t ocf, uint8_t param_len,
                            const void* params) {
    uint8_t indicator = kCommandPacket;
    const uint16_t opcode = make_opcode(ogf, ocf);
    uint8_t header[3] = {static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8),
                         param_len};
    iovec pieces[3] = {{&indicator, 1}, {header, sizeof(header)}, {}};
    int count = 2;
    if (param_len != 0) {
        pieces[2] = {const_cast<void*>(params), param_len};
        count = 3;
    }
    while (writev(sock.get(), pieces, count) < 0) {
        if (!retryable(errno)) return -1;
    }
    return 0;
}

int bt_cortex_hci_request(addons::borrowed_fd sock, HciCommandRequest& request) {
    const uint16_t opcode = make_opcode(request.ogf, request.ocf);
    HciFilter saved{};
    if (get_filter(sock, saved) < 0) return -1;
    const HciFilter narrowed = filter_for(opcode, request.awaited_event);
    if (set_filter(sock, narrowed) < 0) return -1;

    int result = bt_cortex_write_hci_cmd(sock, request.ogf, request.ocf,
                                         static_cast<uint8_t>(request.param_len), request.params);
    if (result == 0) result = await_reply(sock, opcode, request);

    const int error = errno;
    set_filter(sock, saved);
    errno = error;
    return result;
}

}  // namespace kelvar
