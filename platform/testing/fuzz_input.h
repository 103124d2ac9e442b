#pragma once
// FuzzInput hands out a fuzz target's input piece by piece: bytes, numbers, choices and texts.
// Past the end every read yields zeros and empty texts, so a target never needs to check the
// length itself and every input, however short, describes something.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace addons::testing {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool empty() const { return at_ >= end_; }
    size_t remaining() const { return static_cast<size_t>(end_ - at_); }

    uint8_t byte() { return empty() ? 0 : *at_++; }

    // A little-endian number of sizeof(T) bytes.
    template <typename T>
    T number() {
        uint8_t bytes[sizeof(T)] = {};
        for (auto& b : bytes) b = byte();
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // One of `count` choices (0 to count-1), from one byte.
    size_t choose(size_t count) { return count == 0 ? 0 : byte() % count; }

    // A text of a length byte's worth (at most `limit`) of the following bytes, as they are.
    std::string text(size_t limit = 255) {
        size_t length = byte();
        if (length > limit) length = limit;
        if (length > remaining()) length = remaining();
        std::string result(reinterpret_cast<const char*>(at_), length);
        at_ += length;
        return result;
    }

    // The rest of the input.
    std::string rest() {
        std::string result(reinterpret_cast<const char*>(at_), remaining());
        at_ = end_;
        return result;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

}  // namespace addons::testing
