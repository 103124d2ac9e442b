// Fuzz target for the line reader and the line classification. The input is a sequence of
// chunks, each a length byte and that many bytes, so that the reads that deliver the modem's
// output are cut at arbitrary places. Every line is classified as it would be against each kind
// of pending command.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "line_classifier.h"
#include "line_reader.h"

namespace {

class FuzzSource final : public atchannel::ByteSource {
public:
    FuzzSource(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    ssize_t read(char* into, size_t room) override {
        if (at_ >= end_) return 0;
        size_t wanted = *at_++;
        if (wanted == 0) return kStopped;
        if (wanted == 0xff) wanted = 9000;  // more than the buffer holds in one read
        size_t count = std::min({wanted, room, static_cast<size_t>(end_ - at_)});
        if (count == 0) return 0;
        std::memcpy(into, at_, count);
        at_ += count;
        return static_cast<ssize_t>(count);
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzSource source(data, size);
    atchannel::LineReader reader;
    while (const char* line = reader.next_line(source)) {
        size_t length = std::strlen(line);
        // A line is never empty, never longer than the buffer and carries no line break.
        if (length == 0 || length > atchannel::LineReader::kCapacity) __builtin_trap();
        if (std::strpbrk(line, "\r\n") != nullptr) __builtin_trap();
        (void)atchannel::is_message_indication(line);
        for (int kind = 0; kind <= atchannel::kHighestKind + 1; ++kind) {
            atchannel::PendingCommand pending;
            pending.reply_pending = true;
            pending.kind = kind;
            pending.prefix = "+C";
            pending.pdu_pending = kind == SingleLine;
            (void)atchannel::classify_line(line, pending);
        }
    }
    return 0;
}
