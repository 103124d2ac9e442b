// The AT channel: its module state, the exported functions and the reader thread.
//
// Thread rules
// - Callers' threads (any number) and one detached reader thread per opening. The command lock
//   and its condition variable "reply ready" are the only lock: they guard the pending command
//   (reply, kind, prefix, PDU), the reader-closed flag and the current opening. A command holds
//   the lock from writing its line until its final line arrives, except while it waits.
// - The reader takes the lock for every line except a message-indication pair, and never while
//   it reads. It calls the unsolicited handler with the lock held (ordinary lines) or without it
//   (indication pairs), and the reader-closed callback without it. A command from the reader
//   thread (the handler) returns AT_RESULT_ON_READER_THREAD.
// - The lock's fields are marked GUARDED_BY and the functions that run with it held REQUIRES, for
//   clang's thread-safety analysis; the lock lives beside Channel rather than in it, so that
//   Opening's field can name it too.
// - The stored descriptor and the two callbacks are atomics, since at_close, at_port_close and
//   the setters store them without the lock.
// - Every at_open starts an Opening: the reader's own duplicate of the descriptor, a wake-up
//   eventfd, the read buffer and the handler. The reader reads only its duplicate, so a
//   descriptor number that a later at_open reuses is never read by an earlier reader; and it
//   acts on a line only while its Opening is still the channel's current one, which it checks
//   under the lock. at_close and a later at_open retire the current Opening (a mark and a
//   wake-up), after which its reader ends without reading further or touching the channel.
//   at_close then waits on "reply ready" (bounded) until the reader has closed its duplicate,
//   so that the device is closed when at_close returns.
#include "atchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "annotated_mutex.h"
#include "at_reply_ptr.h"
#include "at_tok.h"
#include "atchannel_log.h"
#include "line_classifier.h"
#include "line_reader.h"
#include "malloc_ptr.h"
#include "pthread_cond_timeout_np.h"
#include "thread_annotations.h"
#include "unique_fd.h"

namespace atchannel {
namespace {

using addons::unique_fd;

using CharBuffer = addons::malloc_ptr<char>;

constexpr const char kHandshakeCommand[] = "ATE0Q0V1";
constexpr int kHandshakeTries = 8;
constexpr unsigned kHandshakeTimeoutMs = 250;
constexpr long kHandshakeSettleMs = 250;
constexpr std::chrono::milliseconds kReleaseLimit{1000};

// The result codes are the interface's numbers, which outside callers compare and log as such.
static_assert(AT_RESULT_OK == 0 && AT_RESULT_WRITE_FAILED == -1 && AT_RESULT_BUSY == -2 &&
                  AT_RESULT_CLOSED == -3 && AT_RESULT_TIMEOUT == -4 &&
                  AT_RESULT_ON_READER_THREAD == -5 && AT_RESULT_MISSING_LINE == -6,
              "the AT channel's result codes keep their values");

// The command lock and its condition variable "reply ready", statically initialised.
addons::PthreadMutex command_lock;
pthread_cond_t reply_ready = PTHREAD_COND_INITIALIZER;

// One at_open's reader and what only that reader uses.
struct Opening {
    unique_fd device;  // the reader's own duplicate of the channel's descriptor
    unique_fd wake;    // eventfd, written once when the opening is retired
    int stored_fd;     // the descriptor given to at_open, as the channel stores it
    AtUnsolicitedHandler handler;
    std::atomic<bool> retired{false};
    bool released GUARDED_BY(command_lock) = false;  // the reader has closed `device`
    LineReader lines;                                // the reader thread's alone

    Opening(unique_fd device, unique_fd wake, int stored_fd, AtUnsolicitedHandler handler)
        : device(std::move(device)),
          wake(std::move(wake)),
          stored_fd(stored_fd),
          handler(handler) {}

    void retire() {
        retired.store(true);
        const uint64_t one = 1;
        // An eventfd counter cannot overflow from one write; nothing else can fail here.
        ssize_t written = ::write(wake.get(), &one, sizeof one);
        (void)written;
    }
};

// The module state: one channel per library per process.
struct Channel {
    std::atomic<int> fd{-1};  // the stored descriptor, -1 when there is none
    std::atomic<void (*)()> on_timeout{nullptr};
    std::atomic<void (*)()> on_reader_closed{nullptr};

    // The current reader's; none before at_open, after at_close.
    std::shared_ptr<Opening> opening GUARDED_BY(command_lock);
    int reader_closed GUARDED_BY(command_lock) = 0;  // the channel counts as closed when > 0
    // The reply of the command waiting for its final line.
    AtReply* pending GUARDED_BY(command_lock) = nullptr;
    // The pending command's final line has arrived.
    bool final_received GUARDED_BY(command_lock) = false;
    int kind GUARDED_BY(command_lock) = NoResult;
    const char* prefix GUARDED_BY(command_lock) = nullptr;  // borrowed from the waiting caller
    const char* pdu GUARDED_BY(command_lock) = nullptr;     // borrowed likewise
};

// One command as the channel runs it. The strings are borrowed from the caller until the command
// returns.
struct Command {
    const char* text;
    int kind = NoResult;           // an AtCommandKind: which lines the reply takes
    const char* prefix = nullptr;  // what the reply's intermediate lines begin with
    const char* pdu = nullptr;     // the SMS PDU, written once the modem prompts for it
    unsigned timeout_ms = 0;       // how long to wait for the final line; 0: without limit
};

// Never destroyed: a detached reader may still be running while the process exits. Built in
// static storage rather than on the heap, so that the first call of any channel function cannot
// fail (nor throw out of the C interface) for want of memory.
Channel& channel() {
    alignas(Channel) static unsigned char storage[sizeof(Channel)];
    static Channel* const instance = new (storage) Channel;
    return *instance;
}

// Whether this thread is a reader thread (of any opening); commands from it would wait for
// lines that only it can read.
thread_local bool on_reader_thread = false;

using CommandLock = addons::MutexLock<addons::PthreadMutex>;

// Writes all bytes, retrying interrupted and partial writes. Returns 0, or the failing write's
// result with errno set.
ssize_t write_fully(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return written;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return 0;
}

// `text` followed by one terminating byte (no line feed), in a buffer of its own.
CharBuffer with_terminator(const char* text, char terminator, std::size_t* count) {
    std::size_t length = std::strlen(text);
    CharBuffer buffer(static_cast<char*>(std::malloc(length + 2)));
    if (buffer == nullptr) return buffer;
    std::memcpy(buffer.get(), text, length);
    buffer.get()[length] = terminator;
    buffer.get()[length + 1] = '\0';
    *count = length + 1;
    return buffer;
}

int writeline(int fd, const char* command) {
    ATCHANNEL_LOG(DEBUG, "AT> %s\n", command);
    std::size_t count = 0;
    CharBuffer line = with_terminator(command, '\r', &count);
    if (line == nullptr) {
        ATCHANNEL_LOG(DEBUG, "malloc tmp failed");
        return AT_RESULT_WRITE_FAILED;
    }
    ssize_t result = write_fully(fd, line.get(), count);
    if (result < 0) {
        int error = errno;
        line.reset();
        ATCHANNEL_LOG(ERROR, "atchannel: %s. write failed. %ld, errno. %d;", "writeline",
                      static_cast<long>(result), error);
        return AT_RESULT_WRITE_FAILED;
    }
    return AT_RESULT_OK;
}

void reverse_lines(AtReply* reply) {
    AtReplyLine* reversed = nullptr;
    for (AtReplyLine* line = reply->lines; line != nullptr;) {
        AtReplyLine* next = line->next;
        line->next = reversed;
        reversed = line;
        line = next;
    }
    reply->lines = reversed;
}

void clear_command(Channel& ch) REQUIRES(command_lock) {
    ch.prefix = nullptr;
    ch.pdu = nullptr;
}

// Runs one command with the command lock held.
int send_command_locked(Channel& ch, const Command& command, AtReply** out) REQUIRES(command_lock) {
    if (ch.pending != nullptr) return AT_RESULT_BUSY;  // the waiting command's state stays

    std::shared_ptr<Opening> opening = ch.opening;
    if (ch.fd.load() < 0 || ch.reader_closed > 0 || opening == nullptr) {
        clear_command(ch);
        return AT_RESULT_CLOSED;
    }
    if (command.text == nullptr || writeline(opening->device.get(), command.text) != AT_RESULT_OK) {
        clear_command(ch);
        return AT_RESULT_WRITE_FAILED;
    }
    ch.kind = command.kind;
    ch.prefix = command.prefix;
    ch.pdu = command.pdu;
    ReplyPtr reply(static_cast<AtReply*>(std::calloc(1, sizeof(AtReply))));
    if (reply == nullptr) {
        // The line went out, but without a record its reply could not be kept: fail at once
        // rather than wait for lines with nowhere to go.
        clear_command(ch);
        return AT_RESULT_WRITE_FAILED;
    }
    ch.pending = reply.get();
    ch.final_received = false;

    // A later at_open clears the pending reply while this command waits: the command then
    // belongs to a channel that is gone.
    int result = AT_RESULT_OK;
    while (ch.pending == reply.get() && !ch.final_received && ch.reader_closed <= 0) {
        if (command.timeout_ms == 0) {
            pthread_cond_wait(&reply_ready, command_lock.native());
        } else if (pthread_cond_timeout_np(&reply_ready, command_lock.native(),
                                           command.timeout_ms) == ETIMEDOUT) {
            result = AT_RESULT_TIMEOUT;
            break;
        }
    }
    bool ours = ch.pending == reply.get();
    if (ours) {
        ch.pending = nullptr;
        clear_command(ch);
    }
    if (result == AT_RESULT_TIMEOUT) return result;
    result = !ours || ch.reader_closed > 0 ? AT_RESULT_CLOSED : AT_RESULT_OK;
    if (out != nullptr) {
        reverse_lines(reply.get());
        *out = reply.release();
    }
    return result;
}

int send_command(const Command& command, AtReply** out) EXCLUDES(command_lock) {
    if (on_reader_thread) return AT_RESULT_ON_READER_THREAD;
    Channel& ch = channel();
    int result;
    {
        CommandLock lock(command_lock);
        result = send_command_locked(ch, command, out);
    }
    if (result == AT_RESULT_TIMEOUT) {
        if (auto on_timeout = ch.on_timeout.load()) on_timeout();
    }
    return result;
}

// A command that expects an intermediate line and got a success without one fails with
// AT_RESULT_MISSING_LINE.
int require_line(int result, AtReply** out) {
    if (result == AT_RESULT_OK && out != nullptr && *out != nullptr && (*out)->ok > 0 &&
        (*out)->lines == nullptr) {
        at_response_free(*out);
        *out = nullptr;
        return AT_RESULT_MISSING_LINE;
    }
    return result;
}

// ----- the reader thread -----

// The reader's bytes: its own duplicate of the descriptor, until the opening is retired (the
// reader ends quietly) or at_port_close removed the channel's descriptor (the read fails as it
// would on the missing descriptor).
class OpeningSource final : public ByteSource {
public:
    OpeningSource(Channel& channel, Opening& opening) : channel_(channel), opening_(opening) {}

    ssize_t read(char* into, std::size_t room) override {
        for (;;) {
            if (ssize_t ended = ended_already(); ended != 0) return ended;
            pollfd fds[2] = {{opening_.device.get(), POLLIN, 0}, {opening_.wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (fds[1].revents != 0) return kStopped;
            if (ssize_t ended = ended_already(); ended != 0) return ended;
            ssize_t count = ::read(opening_.device.get(), into, room);
            if (count < 0 && errno == EINTR) continue;
            return count;
        }
    }

private:
    ssize_t ended_already() const {
        // at_close retires the opening before it removes the descriptor, so a missing
        // descriptor on an opening that is not retired was removed by at_port_close.
        if (channel_.fd.load() != opening_.stored_fd) {
            if (opening_.retired.load()) return kStopped;
            errno = EBADF;
            return -1;
        }
        return opening_.retired.load() ? kStopped : 0;
    }

    Channel& channel_;
    Opening& opening_;
};

void deliver_unsolicited(const Opening& opening, const char* line) {
    if (opening.handler != nullptr) opening.handler(line, nullptr);
}

void add_reply_line(AtReply* reply, const char* text) {
    auto* line = static_cast<AtReplyLine*>(std::malloc(sizeof(AtReplyLine)));
    char* copy = strdup(text);
    if (line == nullptr || copy == nullptr) {  // the line is dropped
        std::free(line);
        std::free(copy);
        return;
    }
    line->text = copy;
    line->next = reply->lines;  // grows at the head; put in order when handed out
    reply->lines = line;
}

void store_final(Channel& ch, const char* line, int ok) REQUIRES(command_lock) {
    ch.pending->ok = ok;
    ch.pending->finalLine = strdup(line);  // none if it cannot be copied; the command ends anyway
    ch.final_received = true;
}

void write_pending_pdu(Channel& ch, const Opening& opening) REQUIRES(command_lock) {
    if (ch.fd.load() < 0 || ch.reader_closed > 0) return;
    ATCHANNEL_LOG(DEBUG, "AT> %s^Z\n", ch.pdu);
    std::size_t count = 0;
    CharBuffer pdu = with_terminator(ch.pdu, '\x1a', &count);
    if (pdu == nullptr) {
        ATCHANNEL_LOG(DEBUG, "malloc tmp failed");
        return;
    }
    (void)write_fully(opening.device.get(), pdu.get(), count);  // a failure ends it silently
}

// One ordinary line, with the command lock held and `opening` current. Returns whether the line
// ended the pending command, whose caller is then to be woken.
bool handle_line(Channel& ch, const Opening& opening, const char* line) REQUIRES(command_lock) {
    PendingCommand pending;
    // Once its final line has arrived a command takes nothing more, even before it wakes.
    pending.reply_pending = ch.pending != nullptr && !ch.final_received;
    pending.kind = ch.kind;
    pending.prefix = ch.prefix;
    pending.has_line = ch.pending != nullptr && ch.pending->lines != nullptr;
    pending.pdu_pending = ch.pdu != nullptr;

    switch (classify_line(line, pending)) {
    case LineClass::Unsolicited: deliver_unsolicited(opening, line); break;
    case LineClass::SuccessFinal: store_final(ch, line, 1); return true;
    case LineClass::FailureFinal: store_final(ch, line, 0); return true;
    case LineClass::SmsPrompt:
        write_pending_pdu(ch, opening);
        ch.pdu = nullptr;
        break;
    case LineClass::ReplyLine: add_reply_line(ch.pending, line); break;
    case LineClass::UnsupportedKind:
        ATCHANNEL_LOG(ERROR, "Unsupported AT command type %d\n", ch.kind);
        deliver_unsolicited(opening, line);
        break;
    }
    return false;
}

void run_reader(const std::shared_ptr<Opening>& opening) EXCLUDES(command_lock) {
    Channel& ch = channel();
    OpeningSource source(ch, *opening);
    for (;;) {
        // A retired opening's reader neither reads nor logs again, even lines it still holds.
        if (opening->retired.load()) break;
        const char* line = opening->lines.next_line(source);
        if (line == nullptr) break;
        if (is_message_indication(line)) {
            // The indication and its PDU go to the handler together, past any pending command.
            CharBuffer indication(strdup(line));
            const char* pdu = opening->lines.next_line(source);
            if (pdu == nullptr) break;
            if (indication != nullptr && opening->handler != nullptr && !opening->retired.load()) {
                opening->handler(indication.get(), pdu);
            }
            continue;
        }
        bool final_line = false;
        {
            CommandLock lock(command_lock);
            if (ch.opening != opening) break;  // retired: the channel now belongs to someone else
            final_line = handle_line(ch, *opening, line);
        }
        // Signalled once the lock is free, so that the woken command does not at once block on
        // the lock the reader still holds; the command re-checks its state under the lock.
        if (final_line) pthread_cond_broadcast(&reply_ready);
    }

    bool closed_now = false;
    {
        CommandLock lock(command_lock);
        if (ch.opening == opening && ch.reader_closed <= 0) {
            ch.reader_closed = 1;
            closed_now = true;
        }
        // Nothing writes to the device once the channel is closed or the opening retired.
        opening->device.reset();
        opening->released = true;
        pthread_cond_broadcast(&reply_ready);
    }
    if (closed_now) {
        if (auto on_reader_closed = ch.on_reader_closed.load()) on_reader_closed();
    }
}

void* reader_main(void* arg) {
    std::shared_ptr<Opening> opening;
    {
        std::unique_ptr<std::shared_ptr<Opening>> handed(
            static_cast<std::shared_ptr<Opening>*>(arg));
        opening = std::move(*handed);
    }
    on_reader_thread = true;
    run_reader(opening);
    return nullptr;
}

// Writes "<what>: <system error text>" to standard error, as perror would.
void report_start_failure(const char* what, int error) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(error));
}

// What the reader of a new opening needs; none, after the error text, when it cannot be had.
std::shared_ptr<Opening> prepare_opening(int fd, AtUnsolicitedHandler handler) {
    unique_fd device(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!device) {
        report_start_failure("dup", errno);
        return nullptr;
    }
    unique_fd wake(eventfd(0, EFD_CLOEXEC));
    if (!wake) {
        report_start_failure("eventfd", errno);
        return nullptr;
    }
    auto* opening = new (std::nothrow) Opening(std::move(device), std::move(wake), fd, handler);
    if (opening == nullptr) {
        report_start_failure("pthread_create", ENOMEM);
        return nullptr;
    }
    return std::shared_ptr<Opening>(opening);
}

// Starts the detached reader; returns 0 or the pthread error number.
int start_reader(const std::shared_ptr<Opening>& opening) {
    auto* handed = new (std::nothrow) std::shared_ptr<Opening>(opening);
    if (handed == nullptr) return ENOMEM;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, reader_main, handed);
    pthread_attr_destroy(&attributes);
    if (error != 0) delete handed;
    return error;
}

// Marks the current opening retired and wakes its reader; returns it.
std::shared_ptr<Opening> retire_opening(Channel& ch) REQUIRES(command_lock) {
    std::shared_ptr<Opening> retired = std::move(ch.opening);
    if (retired != nullptr) retired->retire();
    return retired;
}

// Waits, with the command lock held, until a retired reader has let go of its device, so that
// the device is really closed when at_close returns and can be opened again at once. Bounded:
// a reader busy in the unsolicited handler is not waited for indefinitely.
void wait_for_release(const Opening& retired) REQUIRES(command_lock) {
    auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
    while (!retired.released) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pthread_cond_timeout_np(&reply_ready, command_lock.native(),
                                static_cast<unsigned>(left.count()));
    }
}

}  // namespace
}  // namespace atchannel

using namespace atchannel;

extern "C" {

int at_open(int fd, AtUnsolicitedHandler handler) {
    Channel& ch = channel();
    std::shared_ptr<Opening> opening;
    try {
        opening = prepare_opening(fd, handler);
    } catch (const std::bad_alloc&) {  // the shared_ptr's control block
        report_start_failure("pthread_create", ENOMEM);
    }

    CommandLock lock(command_lock);
    retire_opening(ch);
    ch.fd.store(fd);
    ch.reader_closed = 0;
    ch.pending = nullptr;
    ch.final_received = false;
    ch.prefix = nullptr;
    ch.pdu = nullptr;
    // A command still waiting on the earlier opening finds its reply gone and returns
    // AT_RESULT_CLOSED.
    pthread_cond_broadcast(&reply_ready);

    int error = opening == nullptr ? -1 : start_reader(opening);
    if (error > 0) report_start_failure("pthread_create", error);
    if (error != 0) {
        // No reader will ever end a command: mark the channel closed so that commands return
        // AT_RESULT_CLOSED instead of waiting forever. The descriptor stays stored for at_close.
        ch.reader_closed = 1;
        return -1;
    }
    ch.opening = std::move(opening);
    return 0;
}

int at_close(void) {
    Channel& ch = channel();
    CommandLock lock(command_lock);
    std::shared_ptr<Opening> retired = retire_opening(ch);  // before the descriptor goes
    int fd = ch.fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    ch.reader_closed = 1;
    pthread_cond_broadcast(&reply_ready);
    // A reader cannot wait for itself (at_close from the reader-closed callback).
    if (retired != nullptr && !on_reader_thread) wait_for_release(*retired);
    return 0;
}

int at_port_close(void) {
    int fd = channel().fd.exchange(-1);
    return fd >= 0 ? ::close(fd) : fd;
}

int at_getfd(void) {
    return channel().fd.load();
}

int at_send_command(const char* command, AtReply** outReply) {
    return send_command({command, NoResult}, outReply);
}

int at_send_command_singleline(const char* command, const char* responsePrefix,
                               AtReply** outReply) {
    return require_line(send_command({command, SingleLine, responsePrefix}, outReply), outReply);
}

int at_send_command_numeric(const char* command, AtReply** outReply) {
    return require_line(send_command({command, Numeric}, outReply), outReply);
}

int at_send_command_multiline(const char* command, const char* responsePrefix, AtReply** outReply) {
    return send_command({command, MultiLine, responsePrefix}, outReply);
}

int at_send_command_sms(const char* command, const char* pdu, const char* responsePrefix,
                        AtReply** outReply) {
    return require_line(send_command({command, SingleLine, responsePrefix, pdu}, outReply),
                        outReply);
}

#ifdef ATCHANNEL_WITH_DIAL
int at_send_dial_command(const char* command, AtReply** outReply) {
    return send_command({command, Dial}, outReply);
}
#endif

int at_handshake(void) {
    if (on_reader_thread) return AT_RESULT_ON_READER_THREAD;
    Channel& ch = channel();
    CommandLock lock(command_lock);
    const Command handshake{kHandshakeCommand, NoResult, nullptr, nullptr, kHandshakeTimeoutMs};
    int result = AT_RESULT_OK;
    for (int attempt = 0; attempt < kHandshakeTries; ++attempt) {
        result = send_command_locked(ch, handshake, nullptr);
        if (result == AT_RESULT_OK) {
            // Let the modem settle after the echo and result-code settings change.
            timespec left{0, kHandshakeSettleMs * 1000000L};
            while (nanosleep(&left, &left) < 0 && errno == EINTR) {
            }
            break;
        }
    }
    return result;
}

void at_response_free(AtReply* reply) {
    if (reply == nullptr) return;
    for (AtReplyLine* line = reply->lines; line != nullptr;) {
        AtReplyLine* next = line->next;
        std::free(line->text);
        std::free(line);
        line = next;
    }
    std::free(reply->finalLine);
    std::free(reply);
}

int at_get_cme_error(AtReply* reply) {
    if (reply == nullptr) return -1;
    if (reply->ok > 0) return 0;
    if (reply->finalLine == nullptr || !strStartsWith(reply->finalLine, "+CME ERROR:")) return -1;
    char* cursor = reply->finalLine;
    int number = 0;
    if (at_tok_start(&cursor) < 0 || at_tok_nextint(&cursor, &number) < 0) return -1;
    return number;
}

void at_set_on_timeout(void (*onTimeout)(void)) {
    channel().on_timeout.store(onTimeout);
}

void at_set_on_reader_closed(void (*onClose)(void)) {
    channel().on_reader_closed.store(onClose);
}

}  // extern "C"
