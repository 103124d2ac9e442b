// Fuzz target for the AT channel's reader thread, driven through the exported functions. Each
// input is one session with a modem that answers nonsense: the first byte picks the kind of the
// command that waits (each kind of the build, the SMS with its PDU among them) and its expected
// prefix; the rest is the byte stream the modem sends, over a socket pair, once the command line
// has arrived; then the modem hangs up (end of file). Checked:
// - the command returns a code its kind can return (AT_RESULT_OK, AT_RESULT_CLOSED for the
//   hang-up while waiting, AT_RESULT_MISSING_LINE for a kind that needs its line), and the reply
//   handed out is well formed: an "ok" that agrees with a final line of this build, intermediate
//   lines that the kind takes (prefix, digit, count), each a non-empty line of the stream (less its
//   NUL bytes, which the channel drops) without its line end, in the order they came;
// - the unsolicited handler sees only non-empty lines without line ends, a PDU only after a
//   message indication, and nothing once at_close has returned;
// - the modem receives the command line, then at most the PDU with its Ctrl-Z;
// - after the hang-up the channel is closed: a command returns AT_RESULT_CLOSED and writes nothing;
// and after
//   at_close, a new at_open on a fresh device serves a command as on the first day; every reader
//   thread ends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "at_reply_ptr.h"
#include "atchannel.h"
#include "unique_fd.h"

namespace {

using addons::unique_fd;
using atchannel::ReplyPtr;

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

constexpr int kLimitMs = 5000;  // for what must happen at once
constexpr char kCommand[] = "AT+FUZZ";
constexpr char kPdu[] = "0011000B915121551532F40000AA0AE8329BFD4697D9EC37";

enum class Kind { kNoResult, kNumeric, kSingleLine, kMultiLine, kSms, kDial, kCount };
const char* const kPrefixes[] = {"+CSQ:", "", "+C", "^MD5:"};

// poll, resumed when a signal interrupts it (libFuzzer's timer, say) until `wait_ms` have passed.
int poll_for(int fd, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        const int ready = poll(&in, 1, wait_ms);
        if (ready >= 0 || errno != EINTR) return ready;
        wait_ms = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count()));
    }
}

// The threads of this process now. The first call starts and ends a thread, so that a thread
// the sanitizer runtime starts on the first thread creation (ThreadSanitizer's) is already
// there to be counted.
size_t thread_count() {
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    CHECK(tasks != nullptr);
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// Waits until no more than `count` threads are left.
void wait_for_threads(size_t count) {
    for (int waited = 0; thread_count() > count; ++waited) {
        CHECK(waited < kLimitMs);
        usleep(1000);
    }
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_success_final(const char* line) {
    return starts_with(line, "OK") || starts_with(line, "CONNECT");
}

bool is_failure_final(const char* line, Kind kind) {
    for (const char* final : {"ERROR", "+CMS ERROR:", "+CME ERROR:"}) {
        if (starts_with(line, final)) return true;
    }
#ifdef ATCHANNEL_WITH_DIAL
    const bool call_failures_end_it = kind == Kind::kDial;
#else
    const bool call_failures_end_it = true;
    (void)kind;
#endif
    if (!call_failures_end_it) return false;
    for (const char* final : {"NO CARRIER", "NO ANSWER", "NO DIALTONE"}) {
        if (starts_with(line, final)) return true;
    }
    return false;
}

// A line as the channel may hand it out: not empty, no line end, no longer than its buffer.
bool well_formed_line(const char* line) {
    const size_t length = std::strlen(line);
    return length > 0 && length <= 8192 && std::strpbrk(line, "\r\n") == nullptr;
}

std::atomic<bool> g_closed{false};  // at_close has returned: the handler must stay quiet

// Written by the reader-closed callback, once per opening that the reader itself closes.
int reader_closed_event() {
    static const int event = eventfd(0, EFD_CLOEXEC);
    CHECK(event >= 0);
    return event;
}

void on_reader_closed() {
    const uint64_t one = 1;
    CHECK(write(reader_closed_event(), &one, sizeof one) == sizeof one);
}

void wait_for_reader_closed() {
    CHECK(poll_for(reader_closed_event(), kLimitMs) == 1);
    uint64_t count = 0;
    CHECK(read(reader_closed_event(), &count, sizeof count) == sizeof count && count == 1);
}

void on_unsolicited(const char* line, const char* pdu) {
    CHECK(!g_closed.load());
    CHECK(line != nullptr && well_formed_line(line));
    if (pdu != nullptr) {
        CHECK(starts_with(line, "+CMT:") || starts_with(line, "+CDS:") ||
              starts_with(line, "+CBM:"));
        CHECK(std::strpbrk(pdu, "\r\n") == nullptr);
    }
}

int send(Kind kind, const char* prefix, AtReply** reply) {
    switch (kind) {
    case Kind::kNoResult: return at_send_command(kCommand, reply);
    case Kind::kNumeric: return at_send_command_numeric(kCommand, reply);
    case Kind::kSingleLine: return at_send_command_singleline(kCommand, prefix, reply);
    case Kind::kMultiLine: return at_send_command_multiline(kCommand, prefix, reply);
    case Kind::kSms: return at_send_command_sms(kCommand, kPdu, prefix, reply);
#ifdef ATCHANNEL_WITH_DIAL
    case Kind::kDial: return at_send_dial_command(kCommand, reply);
#endif
    default: return at_send_command(kCommand, reply);
    }
}

// Everything the modem's side can read within `wait_ms` after the first byte, or until `until`
// has arrived.
std::string read_device(int fd, int wait_ms, const std::string& until = "") {
    std::string got;
    for (;;) {
        if (!until.empty() && got.find(until) != std::string::npos) return got;
        if (poll_for(fd, wait_ms) <= 0) return got;
        char buffer[512];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

void write_device(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

// Opens the channel on a fresh socket pair; the modem's end.
unique_fd open_channel() {
    int ends[2];
    CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    g_closed.store(false);
    static const bool callback_set = [] {
        at_set_on_reader_closed(on_reader_closed);
        return true;
    }();
    (void)callback_set;
    CHECK(at_open(ends[0], on_unsolicited) == 0);
    return unique_fd(ends[1]);
}

void close_channel() {
    CHECK(at_close() == 0);
    g_closed.store(true);
}

// The reply's intermediate lines: each taken by the kind, each found in the stream after the
// one before it.
void check_lines(const AtReply* reply, Kind kind, const char* prefix, const std::string& stream) {
    size_t count = 0;
    size_t from = 0;
    for (const AtReplyLine* line = reply->lines; line != nullptr; line = line->next) {
        ++count;
        CHECK(line->text != nullptr && well_formed_line(line->text));
        switch (kind) {
        case Kind::kNoResult:
        case Kind::kDial: CHECK(false); break;
        case Kind::kNumeric: CHECK(line->text[0] >= '0' && line->text[0] <= '9'); break;
        default: CHECK(starts_with(line->text, prefix)); break;
        }
        const size_t at = stream.find(line->text, from);
        CHECK(at != std::string::npos);
        from = at + std::strlen(line->text);
    }
    if (kind == Kind::kNumeric || kind == Kind::kSingleLine || kind == Kind::kSms) {
        CHECK(count <= 1);
    }
}

void check_reply(int result, const ReplyPtr& reply, Kind kind, const char* prefix,
                 const std::string& stream) {
    const bool needs_line =
        kind == Kind::kNumeric || kind == Kind::kSingleLine || kind == Kind::kSms;
    if (result == AT_RESULT_MISSING_LINE) {
        CHECK(needs_line && reply == nullptr);
        return;
    }
    // OK: the final line came; CLOSED: the modem hung up while the command waited (its final line
    // may have come just before), and the reply holds what had come.
    CHECK(result == AT_RESULT_OK || result == AT_RESULT_CLOSED);
    CHECK(reply != nullptr);
    if (reply->finalLine == nullptr) {
        CHECK(result == AT_RESULT_CLOSED && reply->ok == 0);
    } else {
        CHECK(well_formed_line(reply->finalLine));
        CHECK(stream.find(reply->finalLine) != std::string::npos);
        if (reply->ok > 0) {
            CHECK(reply->ok == 1 && is_success_final(reply->finalLine));
            if (needs_line && result == AT_RESULT_OK) CHECK(reply->lines != nullptr);
        } else {
            CHECK(reply->ok == 0 && is_failure_final(reply->finalLine, kind));
        }
    }
    check_lines(reply.get(), kind, prefix, stream);
}

// A fresh opening serves a command as on the first day.
void check_usable_again() {
    unique_fd modem = open_channel();
    AtReply* raw = nullptr;
    int result = 1;
    std::thread caller([&] { result = at_send_command_singleline("AT+CSQ", "+CSQ:", &raw); });
    const std::string line = read_device(modem.get(), kLimitMs, "\r");
    write_device(modem.get(), "\r\n+CSQ: 12,99\r\n\r\nOK\r\n");
    caller.join();
    ReplyPtr reply(raw);
    CHECK(line == "AT+CSQ\r");
    CHECK(result == AT_RESULT_OK && reply != nullptr && reply->ok == 1);
    CHECK(std::strcmp(reply->finalLine, "OK") == 0);
    CHECK(reply->lines != nullptr && reply->lines->next == nullptr);
    CHECK(std::strcmp(reply->lines->text, "+CSQ: 12,99") == 0);
    close_channel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kinds = static_cast<int>(Kind::kCount);
    Kind kind = static_cast<Kind>(data[0] % kinds);
#ifndef ATCHANNEL_WITH_DIAL
    if (kind == Kind::kDial) kind = Kind::kNoResult;
#endif
    const char* prefix = kPrefixes[(data[0] / kinds) % std::size(kPrefixes)];
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
    // The channel drops NUL bytes as they arrive; the lines it hands out are parts of the rest.
    std::string visible = stream;
    visible.erase(std::remove(visible.begin(), visible.end(), '\0'), visible.end());

    const size_t threads = thread_count();
    unique_fd modem = open_channel();
    AtReply* raw = nullptr;
    int result = 1;
    std::thread caller([&] { result = send(kind, prefix, &raw); });
    // The command is waiting once its line has arrived; only then does the modem answer.
    const std::string command = read_device(modem.get(), kLimitMs, "\r");
    CHECK(command == std::string(kCommand) + "\r");
    write_device(modem.get(), stream);
    CHECK(shutdown(modem.get(), SHUT_WR) == 0);
    caller.join();
    ReplyPtr reply(raw);
    check_reply(result, reply, kind, prefix, visible);

    // The hang-up closed the channel; what the modem received after the command line is at most
    // the PDU, and a new command fails without reaching the modem.
    wait_for_reader_closed();
    const std::string later = read_device(modem.get(), 0);
    CHECK(later.empty() || (kind == Kind::kSms && later == std::string(kPdu) + "\x1a"));
    raw = nullptr;
    CHECK(at_send_command(kCommand, &raw) == AT_RESULT_CLOSED && raw == nullptr);
    CHECK(read_device(modem.get(), 0).empty());
    close_channel();
    modem.reset();

    check_usable_again();
    // Every reader thread ends soon after at_close (it is detached, so it may take a moment);
    // waiting for that also keeps libFuzzer's leak check after each input from seeing an opening
    // that its reader is still letting go of.
    wait_for_threads(threads);
    return 0;
}
