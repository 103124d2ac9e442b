#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "atchannel_log.h"
#include "line_classifier.h"

namespace atchannel {
namespace {

// Lines are C strings, so a NUL byte from the device would hide everything after it from the
// line-end search: one stray NUL would hold every following line back until the buffer
// overflowed, and a command would wait that long for its final line. Such bytes are dropped as
// they arrive. Returns the count of bytes kept.
std::size_t drop_nul_bytes(char* bytes, std::size_t count) {
    char* kept_end = std::remove(bytes, bytes + count, '\0');
    return static_cast<std::size_t>(kept_end - bytes);
}

// libdovrril's build carries the card's secrets in its reply lines (the subscriber identity, the
// CAVE and MD5 authentication results), so that build (ATCHANNEL_REDACT_REPLY_TEXT) shows result
// codes as they are and every other line by its length only. The other build logs lines whole.
void log_line_read(const char* line) {
#ifdef ATCHANNEL_REDACT_REPLY_TEXT
    if (!is_result_code(line)) {
        ATCHANNEL_LOG(DEBUG, "AT< [redacted, %zu characters]\n", std::strlen(line));
        return;
    }
#endif
    ATCHANNEL_LOG(DEBUG, "AT< %s\n", line);
}

}  // namespace

void LineReader::skip_line_breaks() {
    while (buffer_[current_] == '\r' || buffer_[current_] == '\n') ++current_;
}

char* LineReader::find_line_end(char* from) const {
    // The SMS prompt comes without a line end; it is recognised only as the last thing received.
    if (from[0] == '>' && from[1] == ' ' && from[2] == '\0') return from + 2;
    char* end = std::strpbrk(from, "\r\n");
    return end;
}

const char* LineReader::next_line(ByteSource& source) {
    char* const buffer = buffer_.data();
    char* line_end = nullptr;

    if (buffer[current_] == '\0') {
        current_ = end_ = 0;
        buffer[0] = '\0';
    } else {
        skip_line_breaks();
        line_end = find_line_end(buffer + current_);
        if (line_end == nullptr) {
            // Keep the unfinished line, moved to the front to make room behind it.
            std::size_t held = end_ - current_;
            std::memmove(buffer, buffer + current_, held + 1);
            end_ = held;
            current_ = 0;
        }
    }

    while (line_end == nullptr) {
        if (end_ >= kCapacity) {
            ATCHANNEL_LOG(ERROR, "ERROR: Input line exceeded buffer\n");
            buffer[0] = '\0';
            current_ = end_ = 0;
        }
        ssize_t count;
        do {
            count = source.read(buffer + end_, kCapacity - end_);
        } while (count < 0 && count != ByteSource::kStopped && errno == EINTR);
        if (count == ByteSource::kStopped) return nullptr;
        if (count < 0) {
            ATCHANNEL_LOG(DEBUG, "atchannel: read error %s", std::strerror(errno));
            return nullptr;
        }
        if (count == 0) {
            ATCHANNEL_LOG(DEBUG, "atchannel: EOF reached");
            return nullptr;
        }
        std::size_t kept = drop_nul_bytes(buffer + end_, static_cast<std::size_t>(count));
        buffer[end_ + kept] = '\0';
        skip_line_breaks();
        line_end = find_line_end(buffer + current_);
        end_ += kept;
    }

    *line_end = '\0';
    char* line = buffer + current_;
    std::size_t after = static_cast<std::size_t>(line_end - buffer) + 1;
    // The prompt's "line end" is the data's terminating NUL; nothing follows it yet.
    current_ = after > end_ ? after - 1 : after;
    log_line_read(line);
    return line;
}

}  // namespace atchannel
