#include "line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using addons::testing::log_record;
using addons::testing::LogCapture;
using atchannel::ByteSource;
using atchannel::LineReader;

#ifdef ATCHANNEL_WITH_DIAL
constexpr const char* kTag = "AT";
#else
constexpr const char* kTag = nullptr;
#endif

// Hands out the given chunks one read at a time (a chunk larger than the room is split), then
// the given ending: end of file, an error number, or a stop.
class ChunkSource final : public ByteSource {
public:
    struct Error {
        int number;
    };
    struct Interrupted {};

    ChunkSource& chunk(std::string bytes) {
        chunks_.push_back(std::move(bytes));
        return *this;
    }
    // Queues one failed read as an empty optional, in order with the chunks, so that it can fall
    // between two pieces of a line.
    ChunkSource& interrupted() {
        chunks_.push_back(std::nullopt);
        return *this;
    }
    ChunkSource& then_error(int number) {
        error_ = number;
        return *this;
    }
    ChunkSource& then_stop() {
        stop_ = true;
        return *this;
    }
    std::vector<std::size_t> rooms;  // the room offered to every read

    ssize_t read(char* into, std::size_t room) override {
        // Recorded before anything else, so reads that end in an error, a stop or end of file are
        // listed too.
        rooms.push_back(room);
        if (chunks_.empty()) {
            // The ending is not used up: further reads repeat it. A stop takes precedence over an
            // error number, and with neither set the source reports end of file.
            if (stop_) return kStopped;
            if (error_ != 0) {
                errno = error_;
                return -1;
            }
            return 0;
        }
        std::optional<std::string>& front = chunks_.front();
        if (!front) {
            // Removed before failing, so that the retry gets the next entry instead of EINTR
            // forever.
            chunks_.pop_front();
            errno = EINTR;
            return -1;
        }
        // Chunks must not be empty: a count of 0 would mean end of file to the reader.
        std::size_t count = std::min(room, front->size());
        std::memcpy(into, front->data(), count);
        front->erase(0, count);
        if (front->empty()) chunks_.pop_front();
        return static_cast<ssize_t>(count);
    }

private:
    std::deque<std::optional<std::string>> chunks_;
    int error_ = 0;
    bool stop_ = false;
};

// Copies each line at once, because the pointer is valid only until the next call. The loop ends
// on nullptr, which does not tell end of file from an error or a stop.
std::vector<std::string> all_lines(LineReader& reader, ByteSource& source) {
    std::vector<std::string> lines;
    while (const char* line = reader.next_line(source)) lines.emplace_back(line);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsOnCarriageReturnsAndLineFeedsAndSkipsEmptyLines) {
    LineReader reader;
    ChunkSource source;
    source.chunk("\r\nOK\r\n\r\n+CREG: 1\n\rERROR\r\r\r\nlast\r");
    EXPECT_EQ(all_lines(reader, source), (Lines{"OK", "+CREG: 1", "ERROR", "last"}));
}

TEST(LineReader, JoinsALineThatArrivesInPieces) {
    LineReader reader;
    ChunkSource source;
    // The fourth piece both ends the first line and starts the second.
    source.chunk("\r\n+CS").chunk("Q: 1").chunk("2,99").chunk("\r\nO").chunk("K\r\n");
    EXPECT_EQ(all_lines(reader, source), (Lines{"+CSQ: 12,99", "OK"}));
}

TEST(LineReader, RetriesAReadInterruptedBySignal) {
    LineReader reader;
    ChunkSource source;
    source.chunk("O").interrupted().chunk("K\r");
    EXPECT_EQ(all_lines(reader, source), (Lines{"OK"}));
}

TEST(LineReader, TakesTheSmsPromptWithoutLineEndOnlyAsTheLastThingReceived) {
    LineReader reader;
    ChunkSource source;
    source.chunk("\r\n> ").chunk("> x\r\n").chunk("\r\n> \r\n").chunk("> ");
    // "> x" merely begins like the prompt; "> " with a line end is a line of its own anyway.
    EXPECT_EQ(all_lines(reader, source), (Lines{"> ", "> x", "> ", "> "}));
}

TEST(LineReader, DoesNotTakeThePromptWhenMoreFollowsInTheSameRead) {
    LineReader reader;
    ChunkSource source;
    source.chunk("> OK\r\n");
    EXPECT_EQ(all_lines(reader, source), (Lines{"> OK"}));
}

TEST(LineReader, DropsNulBytesInsteadOfStallingOnThem) {
    LineReader reader;
    ChunkSource source;
    static constexpr char kWithNuls[] = "O\0K\r\n\0\0+CMTI: 1\r\n";
    // The explicit length keeps the embedded NULs and leaves out the literal's own terminator. The
    // second chunk is a lone NUL, a read that succeeds but adds nothing to a line; the reader must
    // go on to "x".
    source.chunk(std::string(kWithNuls, sizeof kWithNuls - 1))
        .chunk(std::string(1, '\0'))
        .chunk("x\r");
    EXPECT_EQ(all_lines(reader, source), (Lines{"OK", "+CMTI: 1", "x"}));
}

TEST(LineReader, OffersTheRoomLeftInItsBufferToEveryRead) {
    LineReader reader;
    ChunkSource source;
    source.chunk("abc").chunk("\r");
    EXPECT_EQ(all_lines(reader, source), (Lines{"abc"}));
    // Stops the test here if there were fewer reads, since the next checks index the first two.
    ASSERT_GE(source.rooms.size(), 2u);
    EXPECT_EQ(source.rooms[0], LineReader::kCapacity);
    // "abc" is still waiting for its line end, so 8192 - 3 = 8189 bytes remain.
    EXPECT_EQ(source.rooms[1], LineReader::kCapacity - 3);
}

TEST(LineReader, LogsEveryLineAndTheEndOfFile) {
    LogCapture capture;
    LineReader reader;
    ChunkSource source;
    source.chunk("\r\nOK\r\n");
    EXPECT_EQ(all_lines(reader, source), (Lines{"OK"}));
    EXPECT_EQ(capture.records(), (std::vector<addons::testing::LogRecord>{
                                     log_record(ANDROID_LOG_DEBUG, kTag, "AT< OK\n"),
                                     log_record(ANDROID_LOG_DEBUG, kTag, "atchannel: EOF reached"),
                                 }))
        << capture.dump();
}

TEST(LineReader, EndsOnAReadErrorWithTheSystemText) {
    LogCapture capture;
    LineReader reader;
    ChunkSource source;
    source.chunk("partial").then_error(EIO);
    EXPECT_EQ(reader.next_line(source), nullptr);
    EXPECT_EQ(
        capture.records(),
        (std::vector<addons::testing::LogRecord>{log_record(
            ANDROID_LOG_DEBUG, kTag, std::string("atchannel: read error ") + std::strerror(EIO))}))
        << capture.dump();
}

TEST(LineReader, EndsQuietlyWhenStopped) {
    LogCapture capture;
    LineReader reader;
    ChunkSource source;
    source.chunk("partial").then_stop();
    EXPECT_EQ(reader.next_line(source), nullptr);
    EXPECT_TRUE(capture.records().empty()) << capture.dump();
}

TEST(LineReader, DiscardsTheFirst8192BytesOfAnOverlongLineOnceAndGoesOn) {
    LogCapture capture;
    LineReader reader;
    ChunkSource source;
    const std::string tail(1808, 'y');
    source.chunk(std::string(8192, 'x') + tail + "\r\nOK\r\n");
    EXPECT_EQ(all_lines(reader, source), (Lines{tail, "OK"}));
    EXPECT_EQ(
        capture.count(log_record(ANDROID_LOG_ERROR, kTag, "ERROR: Input line exceeded buffer\n")),
        1u)
        << capture.dump();
}

TEST(LineReader, KeepsALineOfExactlyTheBufferSizeMinusOneWhole) {
    LineReader reader;
    ChunkSource source;
    // 8191 characters plus the carriage return fill the 8192 bytes exactly, the longest line that
    // still fits.
    const std::string line(LineReader::kCapacity - 1, 'z');
    source.chunk(line + "\r").chunk("OK\r");
    EXPECT_EQ(all_lines(reader, source), (Lines{line, "OK"}));
}

TEST(LineReader, MovesAnUnfinishedLineToTheFrontToMakeRoom) {
    LineReader reader;
    ChunkSource source;
    // The first read fills most of the buffer; the unfinished line behind "first" must be kept
    // and completed from the following reads.
    const std::string first(8000, 'a');
    const std::string second(3000, 'b');
    // The first chunk is 8000 + 2 + 100 = 8102 bytes, leaving 90 free, while 2902 more are to
    // come. The second line fits only if the space of the first is reused.
    source.chunk(first + "\r\n" + second.substr(0, 100)).chunk(second.substr(100) + "\r\n");
    EXPECT_EQ(all_lines(reader, source), (Lines{first, second}));
}

}  // namespace
