#pragma once
// Decides what one packet read from the raw HCI socket means to a waiting command exchange.
#include <cstddef>
#include <cstdint>

namespace kelvar {

struct EventVerdict {
    enum Kind {
        kUnrelated,  // not the awaited reply: counts a try
        kReply,      // the reply: `count` bytes from `offset` belong to the caller
        kFailed,     // a Command Status with a non-zero status for the command: EIO
    };
    Kind kind = kUnrelated;
    size_t offset = 0;
    size_t count = 0;
};

// `packet` holds the `length` bytes of one read (indicator first). `opcode` is the command's,
// `awaited_event` the request's, `params` the command's `param_len` parameter bytes. A packet
// too short for a field it would be judged by is unrelated: nothing past `length` is read.
EventVerdict classify_event(const uint8_t* packet, size_t length, uint16_t opcode,
                            int awaited_event, const uint8_t* params, size_t param_len);

}  // namespace kelvar
