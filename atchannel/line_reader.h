#pragma once
// Splits a modem's output into lines in one fixed buffer, in place.
//
// A line ends at a carriage return or a line feed; empty lines never come out, because the line
// breaks in front of a line are skipped. The SMS prompt "> ", which the modem sends without a
// line end, counts as a line when it is the last thing received. 8192 bytes without a line end are
// discarded with an error message and reading goes on with what follows.
//
// Not thread-safe: one reader thread owns one LineReader.
#include <sys/types.h>

#include <array>
#include <cstddef>

namespace atchannel {

// Where the bytes come from. read() returns the count of bytes read (> 0), 0 at end of file,
// -1 with errno set on a read error, or kStopped when the reader is to end without a word.
class ByteSource {
public:
    static constexpr ssize_t kStopped = -2;
    virtual ssize_t read(char* into, std::size_t room) = 0;

protected:
    ~ByteSource() = default;
};

class LineReader {
public:
    static constexpr std::size_t kCapacity = 8192;

    // The next line, without its line end, valid until the next call; nullptr when the reader
    // must end (end of file, read error, stop). Logs every line, the overflow, end of file and
    // read errors.
    const char* next_line(ByteSource& source);

private:
    char* find_line_end(char* from) const;
    void skip_line_breaks();

    std::array<char, kCapacity + 1> buffer_{};  // line data plus a terminating NUL
    std::size_t current_ = 0;                   // where the next line starts
    std::size_t end_ = 0;                       // where the data ends (always a NUL there)
};

}  // namespace atchannel
