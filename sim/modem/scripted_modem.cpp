// The scripted modem's serving loop.
//
// One thread serves the descriptor. It sleeps in poll() on: a stop eventfd (set once by the
// destructor and never drained, so every wait in the modem can watch it), a wake eventfd (drained
// by the loop; anything that changes what the loop must do pokes it), the descriptor itself, and
// for a pty master an inotify descriptor watching the slave's node.
//
// Opens and closes of a pty. Seen from the master, Linux reports POLLHUP while no descriptor of
// the slave is open, but only once the slave has been opened and closed at least once: a fresh
// master whose slave was never opened reports nothing, exactly like one whose slave is open. And
// POLLHUP is reported whatever the requested events, so the master cannot stay in the poll set
// while the slave is closed without spinning. So the loop counts the slave's open file
// descriptions from inotify's IN_OPEN and IN_CLOSE_* events on the slave's node (the kernel
// queues the close event before the pty sees the release, and the open event after the open
// succeeded), reads the master only while the count is above zero, and uses POLLHUP to correct
// the count downwards. The count it starts from comes from a probe: the modem opens and closes the
// slave once itself before watching, after which POLLHUP tells "nobody has it open" (count 0)
// from "somebody has it open" (taken as one open description). Opens through a symlink (the
// umockdev test bed's device nodes) reach the same inode and are counted alike.
#include "scripted_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>

#include "annotated_mutex.h"
#include "rules_file.h"
#include "thread_annotations.h"

namespace addons::sim {
namespace {

using Lock = MutexLock<Mutex>;
using Clock = std::chrono::steady_clock;
constexpr char kCtrlZ = 0x1a;
// How long a send may wait for the other end to make room before the rest is dropped; only a
// channel that stopped reading altogether gets near it.
constexpr std::chrono::milliseconds kWriteStall{2000};

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string printable(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == static_cast<unsigned char>(kCtrlZ)) {
            out += "^Z";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string framed(const std::string& line) {
    return "\r\n" + line + "\r\n";
}

bool is_pty_master(int fd) {
    unsigned int n = 0;
    return ::ioctl(fd, TIOCGPTN, &n) == 0;
}

void poke(int eventfd_fd) {
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(eventfd_fd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void drain(int eventfd_fd) {
    uint64_t value;
    while (::read(eventfd_fd, &value, sizeof value) > 0) {
    }
}

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

struct ScriptedModem::State {
    using Trace = std::vector<std::pair<char, std::string>>;

    struct TimedSend {
        std::string bytes;
    };
    // An answer waiting for its delay to pass; input is not parsed meanwhile, as a serial modem
    // would not look at the next command before it has answered this one.
    struct DelayedAnswer {
        Answer answer;
        Clock::time_point due;
    };

    // Fixed once the serving thread runs.
    bool is_pty = false;
    std::string slave_path;
    unique_fd stop_event;  // set once, never drained
    unique_fd wake_event;  // drained by the serving thread

    mutable Mutex mutex;
    mutable ConditionVariable changed;
    std::thread::id server_id GUARDED_BY(mutex);
    // The descriptor is closed only under the mutex and only by the serving thread (or before it
    // starts / after it ended), so the loop may poll its number unlocked; likewise inotify's.
    unique_fd fd GUARDED_BY(mutex);
    unique_fd inotify GUARDED_BY(mutex);
    bool hang_up_requested GUARDED_BY(mutex) = false;
    bool hung_up GUARDED_BY(mutex) = false;
    bool peer_gone GUARDED_BY(mutex) = false;    // a socket peer closed its end
    bool server_done GUARDED_BY(mutex) = false;  // the serving loop has ended
    std::vector<Rule> rules GUARDED_BY(mutex);
    Answer default_answer GUARDED_BY(mutex) = Answer::Final("ERROR");
    std::multimap<Clock::time_point, TimedSend> timed GUARDED_BY(mutex);
    std::vector<std::string> commands GUARDED_BY(mutex);
    std::vector<std::string> pdus GUARDED_BY(mutex);
    std::string received GUARDED_BY(mutex);
    std::vector<DeviceEvent> events GUARDED_BY(mutex);
    int slave_opens GUARDED_BY(mutex) = 0;  // open descriptions of the pty slave, as counted
    int opens GUARDED_BY(mutex) = 0;
    int closes GUARDED_BY(mutex) = 0;
    std::function<void(char, const std::string&)> trace GUARDED_BY(mutex);
    std::function<void()> hang_up_hook GUARDED_BY(mutex);

    // Used by the serving thread alone (and by a hang-up after it ended), under the mutex too.
    std::string input GUARDED_BY(mutex);  // received but not yet parsed
    bool collecting_pdu GUARDED_BY(mutex) = false;
    Answer sms_answer GUARDED_BY(mutex);
    std::optional<DelayedAnswer> delayed GUARDED_BY(mutex);

    // Sends bytes whole; called with the mutex held. The descriptor is non-blocking: a full
    // buffer is waited out (the stop event ends the wait) for at most kWriteStall of no progress.
    void write_locked(const std::string& bytes, Trace& out) REQUIRES(mutex) {
        if (!fd || hung_up) return;
        std::size_t done = 0;
        auto stall_deadline = Clock::now() + kWriteStall;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                stall_deadline = Clock::now() + kWriteStall;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop_event.get(), POLLIN, 0}};
                int left = ms_until(stall_deadline);
                if (left == 0 || ::poll(fds, 2, left) <= 0 || fds[1].revents) break;
                continue;
            }
            break;  // EIO (pty without slave side) or a peer gone: the bytes are lost, as on a line
        }
        if (done < bytes.size()) out.emplace_back('*', "dropped " + printable(bytes.substr(done)));
    }

    void send_line_locked(const std::string& line, Trace& out) REQUIRES(mutex) {
        out.emplace_back('>', printable(line));
        write_locked(framed(line), out);
    }

    void send_raw_locked(const std::string& bytes, Trace& out) REQUIRES(mutex) {
        out.emplace_back('>', printable(bytes));
        write_locked(bytes, out);
    }

    void record_event_locked(DeviceEvent::Kind kind, Trace& out) REQUIRES(mutex) {
        events.push_back(DeviceEvent{kind, Clock::now()});
        if (kind == DeviceEvent::Kind::Opened) {
            ++opens;
            out.emplace_back('*', "opened");
        } else {
            ++closes;
            out.emplace_back('*', "closed");
        }
        changed.notify_all();
    }

    void schedule_locked(const Scheduled& s, Clock::time_point from) REQUIRES(mutex) {
        timed.emplace(from + s.after, TimedSend{s.bytes});
    }

    // The answer proper: raw bytes, lines, final, then the scheduled follow-ups.
    void answer_locked(const Answer& a, Trace& out) REQUIRES(mutex) {
        if (a.silent) return;
        if (!a.raw_before.empty()) send_raw_locked(a.raw_before, out);
        for (const auto& line : a.lines) send_line_locked(line, out);
        if (!a.final.empty()) send_line_locked(a.final, out);
        auto now = Clock::now();
        for (const auto& s : a.then) schedule_locked(s, now);
    }

    // Delay, then answer; the delay suspends parsing until it has passed.
    void answer_or_delay_locked(const Answer& a, Trace& out) REQUIRES(mutex) {
        if (a.delay.count() > 0 && !a.silent) {
            delayed = DelayedAnswer{a, Clock::now() + a.delay};
            return;
        }
        answer_locked(a, out);
    }

    Answer match_locked(const std::string& command) REQUIRES(mutex) {
        for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
            if (it->times == 0) continue;
            bool hit = it->match == Rule::Match::Exact
                           ? command == it->command
                           : command.compare(0, it->command.size(), it->command) == 0;
            if (!hit) continue;
            if (it->times > 0) --it->times;
            return it->answer;
        }
        return default_answer;
    }

    void handle_command_locked(const std::string& command, Trace& out) REQUIRES(mutex) {
        commands.push_back(command);
        out.emplace_back('<', printable(command));
        changed.notify_all();
        Answer a = match_locked(command);
        if (a.sms_prompt && !a.silent) {
            send_raw_locked(a.prompt_line_end ? "> \r\n" : "> ", out);
            collecting_pdu = true;
            sms_answer = std::move(a);
            return;
        }
        answer_or_delay_locked(a, out);
    }

    // Parses what has been received, as far as it can without a pending delay.
    void parse_locked(Trace& out) REQUIRES(mutex) {
        while (!delayed && !input.empty()) {
            if (collecting_pdu) {
                auto end = input.find(kCtrlZ);
                if (end == std::string::npos) return;
                std::string pdu = input.substr(0, end);
                input.erase(0, end + 1);
                collecting_pdu = false;
                pdus.push_back(pdu);
                out.emplace_back('<', printable(pdu) + "^Z");
                changed.notify_all();
                answer_or_delay_locked(sms_answer, out);
                continue;
            }
            auto end = input.find_first_of("\r\n");
            if (end == std::string::npos) return;
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.empty()) continue;  // the LF of a CR LF pair, or a stray line end
            handle_command_locked(line, out);
        }
    }

    void run_due_locked(Trace& out) REQUIRES(mutex) {
        auto now = Clock::now();
        if (delayed && delayed->due <= now) {
            Answer a = std::move(delayed->answer);
            delayed.reset();
            answer_locked(a, out);
        }
        while (!timed.empty() && timed.begin()->first <= now) {
            std::string bytes = std::move(timed.begin()->second.bytes);
            timed.erase(timed.begin());
            // A framed line (Scheduled::Line) reads better as the line itself.
            std::string inner = bytes.size() >= 4 ? bytes.substr(2, bytes.size() - 4) : "";
            if (bytes.size() >= 4 && bytes.compare(0, 2, "\r\n") == 0 &&
                bytes.compare(bytes.size() - 2, 2, "\r\n") == 0 &&
                inner.find_first_of("\r\n") == std::string::npos) {
                out.emplace_back('>', printable(inner));
                write_locked(bytes, out);
            } else {
                send_raw_locked(bytes, out);
            }
        }
    }

    // Earliest moment the loop has to act without input, as a poll time-out (-1: none).
    int timeout_locked() const REQUIRES(mutex) {
        std::optional<Clock::time_point> next;
        if (delayed) next = delayed->due;
        if (!timed.empty() && (!next || timed.begin()->first < *next)) next = timed.begin()->first;
        return next ? ms_until(*next) : -1;
    }

    void close_locked(Trace& out) REQUIRES(mutex) {
        fd.reset();
        if (hang_up_hook) hang_up_hook();
        inotify.reset();
        hung_up = true;
        timed.clear();
        delayed.reset();
        out.emplace_back('*', "hung up");
        changed.notify_all();
    }

    // Reads the queued inotify events and counts the slave's open descriptions.
    void read_inotify_locked(Trace& out) REQUIRES(mutex) {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(inotify.get(), buf, sizeof buf);
            if (n <= 0) return;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & IN_OPEN) {
                    if (slave_opens++ == 0) record_event_locked(DeviceEvent::Kind::Opened, out);
                }
                if (ev->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    if (slave_opens > 0 && --slave_opens == 0)
                        record_event_locked(DeviceEvent::Kind::Closed, out);
                }
                if (ev->mask & IN_IGNORED) {
                    // The node went away (the master was closed elsewhere): nothing more to watch.
                    inotify.reset();
                    return;
                }
            }
        }
    }

    // Reads what the descriptor holds now, until it would block. While the other end stays open
    // a round takes at most kReadRound bytes, so that a fast writer cannot hold the lock for
    // long (poll reports the rest at once); after a close everything left is taken, since the
    // descriptor then leaves the poll set.
    void read_available_locked(short revents, Trace& out) REQUIRES(mutex) {
        constexpr std::size_t kReadRound = 64 * 1024;
        char buf[4096];
        std::size_t taken = 0;
        for (;;) {
            if (taken >= kReadRound && (!is_pty || slave_opens > 0)) return;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) {
                received.append(buf, static_cast<std::size_t>(got));
                input.append(buf, static_cast<std::size_t>(got));
                taken += static_cast<std::size_t>(got);
                changed.notify_all();
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0 && !is_pty) {
                peer_gone = true;
                out.emplace_back('*', "end of file");
            } else if (got < 0 && errno == EIO && is_pty && (revents & POLLHUP) &&
                       slave_opens > 0) {
                // Closed without a close event: the count the modem started from was too high.
                slave_opens = 0;
                record_event_locked(DeviceEvent::Kind::Closed, out);
            }
            return;
        }
    }

    void flush_trace(Trace& out) EXCLUDES(mutex) {
        if (out.empty()) return;
        std::function<void(char, const std::string&)> t;
        {
            Lock lock(mutex);
            t = trace;
        }
        if (t) {
            for (const auto& [dir, text] : out) t(dir, text);
        }
        out.clear();
    }

    void serve() EXCLUDES(mutex) {
        Trace out;
        for (;;) {
            pollfd fds[4];
            nfds_t n = 0;
            int fd_index = -1, inotify_index = -1;
            int timeout;
            fds[n++] = {stop_event.get(), POLLIN, 0};
            fds[n++] = {wake_event.get(), POLLIN, 0};
            {
                Lock lock(mutex);
                if (fd && !peer_gone && (!is_pty || slave_opens > 0)) {
                    fd_index = static_cast<int>(n);
                    fds[n++] = {fd.get(), POLLIN, 0};
                }
                if (inotify) {
                    inotify_index = static_cast<int>(n);
                    fds[n++] = {inotify.get(), POLLIN, 0};
                }
                timeout = timeout_locked();
            }
            int r = ::poll(fds, n, timeout);
            if (r < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            if (fds[1].revents) drain(wake_event.get());
            {
                Lock lock(mutex);
                if (hang_up_requested && !hung_up) close_locked(out);
                int closes_before = closes;
                if (inotify_index >= 0 && inotify) read_inotify_locked(out);
                // A slave that wrote and closed at once leaves its bytes in the master: read them
                // before the master leaves the poll set.
                bool just_closed = closes != closes_before;
                if (fd && ((fd_index >= 0 && fds[fd_index].revents) || (is_pty && just_closed)))
                    read_available_locked(fd_index >= 0 ? fds[fd_index].revents : 0, out);
                if (!hung_up) {
                    parse_locked(out);
                    run_due_locked(out);
                    parse_locked(out);
                }
            }
            flush_trace(out);
        }
        flush_trace(out);
        Lock lock(mutex);
        server_done = true;
        changed.notify_all();
    }
};

ScriptedModem::ScriptedModem(unique_fd fd) : state_(std::make_unique<State>()) {
    State& s = *state_;
    if (!fd) throw std::invalid_argument("ScriptedModem needs an open descriptor");
    s.stop_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    s.wake_event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.stop_event || !s.wake_event) throw_errno("eventfd");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) throw_errno("fcntl");
    s.is_pty = is_pty_master(fd.get());
    unique_fd watch;
    int slave_opens = 0;
    if (s.is_pty) {
        char name[128];
        if (::ptsname_r(fd.get(), name, sizeof name) != 0) throw_errno("ptsname_r");
        s.slave_path = name;
        // The probe: after one open and close of its own, POLLHUP tells whether anybody else
        // holds the slave open (see the top of this file).
        unique_fd probe(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        probe.reset();
        watch.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!watch) throw_errno("inotify_init1");
        if (::inotify_add_watch(watch.get(), name, IN_OPEN | IN_CLOSE) < 0)
            throw_errno("inotify_add_watch");
        pollfd p{fd.get(), POLLIN, 0};
        bool nobody = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
        slave_opens = nobody ? 0 : 1;
    }
    {
        Lock lock(s.mutex);
        s.inotify = std::move(watch);
        s.slave_opens = slave_opens;
        s.fd = std::move(fd);
    }
    server_ = std::thread([this] { state_->serve(); });
    Lock lock(s.mutex);
    s.server_id = server_.get_id();
}

ScriptedModem::~ScriptedModem() {
    poke(state_->stop_event.get());
    if (server_.joinable()) server_.join();
}

void ScriptedModem::on(std::string command, Answer answer, int times) {
    add_rule(Rule{Rule::Match::Exact, std::move(command), std::move(answer), times});
}

void ScriptedModem::on_prefix(std::string prefix, Answer answer, int times) {
    add_rule(Rule{Rule::Match::Prefix, std::move(prefix), std::move(answer), times});
}

void ScriptedModem::add_rule(Rule rule) {
    Lock lock(state_->mutex);
    state_->rules.push_back(std::move(rule));
}

void ScriptedModem::set_default_answer(Answer answer) {
    Lock lock(state_->mutex);
    state_->default_answer = std::move(answer);
}

void ScriptedModem::load_rules(const std::string& text) {
    RuleSet set = parse_rules(text).common;
    {
        Lock lock(state_->mutex);
        for (auto& r : set.rules) state_->rules.push_back(std::move(r));
        if (set.default_answer) state_->default_answer = std::move(*set.default_answer);
        auto now = Clock::now();
        for (const auto& s : set.scheduled) state_->schedule_locked(s, now);
    }
    poke(state_->wake_event.get());
}

void ScriptedModem::load_rules(const std::string& text, const std::string& device) {
    RuleSet set = parse_rules(text).rules_for(device);
    {
        Lock lock(state_->mutex);
        for (auto& r : set.rules) state_->rules.push_back(std::move(r));
        if (set.default_answer) state_->default_answer = std::move(*set.default_answer);
        auto now = Clock::now();
        for (const auto& s : set.scheduled) state_->schedule_locked(s, now);
    }
    poke(state_->wake_event.get());
}

void ScriptedModem::send_line(const std::string& line) {
    State::Trace out;
    {
        Lock lock(state_->mutex);
        if (!state_->hung_up) state_->send_line_locked(line, out);
    }
    state_->flush_trace(out);
}

void ScriptedModem::send_indication(const std::string& line, const std::string& pdu) {
    State::Trace out;
    {
        Lock lock(state_->mutex);
        if (!state_->hung_up) {
            // One write, so that nothing can come between the indication and its PDU.
            out.emplace_back('>', printable(line));
            out.emplace_back('>', printable(pdu));
            state_->write_locked("\r\n" + line + "\r\n" + pdu + "\r\n", out);
        }
    }
    state_->flush_trace(out);
}

void ScriptedModem::send_raw(const std::string& bytes) {
    State::Trace out;
    {
        Lock lock(state_->mutex);
        if (!state_->hung_up) state_->send_raw_locked(bytes, out);
    }
    state_->flush_trace(out);
}

void ScriptedModem::schedule(Scheduled s) {
    {
        Lock lock(state_->mutex);
        if (state_->hung_up) return;
        state_->schedule_locked(s, Clock::now());
    }
    poke(state_->wake_event.get());
}

void ScriptedModem::hang_up() {
    State& s = *state_;
    Lock lock(s.mutex);
    if (s.hung_up) return;
    if (std::this_thread::get_id() == s.server_id) {
        // From a trace callback on the serving thread: close right here.
        State::Trace out;
        s.close_locked(out);
        lock.unlock();
        s.flush_trace(out);
        return;
    }
    s.hang_up_requested = true;
    poke(s.wake_event.get());
    // The serving thread closes the descriptor, so that it never polls a closed one; it answers
    // at once, as nothing in its loop blocks. Should the loop have ended (poll failing), nobody
    // polls the descriptor any more and it is closed here.
    while (!s.hung_up && !s.server_done) s.changed.wait(s.mutex);
    if (!s.hung_up) {
        State::Trace out;
        s.close_locked(out);
        lock.unlock();
        s.flush_trace(out);
    }
}

void ScriptedModem::set_hang_up_hook(std::function<void()> hook) {
    Lock lock(state_->mutex);
    state_->hang_up_hook = std::move(hook);
}

std::vector<std::string> ScriptedModem::commands() const {
    Lock lock(state_->mutex);
    return state_->commands;
}

std::vector<std::string> ScriptedModem::pdus() const {
    Lock lock(state_->mutex);
    return state_->pdus;
}

std::string ScriptedModem::received() const {
    Lock lock(state_->mutex);
    return state_->received;
}

bool ScriptedModem::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
    State& s = *state_;
    Lock lock(s.mutex);
    auto deadline = Clock::now() + limit;
    while (s.commands.size() < count) {
        if (!s.changed.wait_until(s.mutex, deadline)) return s.commands.size() >= count;
    }
    return true;
}

bool ScriptedModem::wait_for_command(const std::string& command,
                                     std::chrono::milliseconds limit) const {
    State& s = *state_;
    Lock lock(s.mutex);
    auto deadline = Clock::now() + limit;
    auto seen = [&](const std::vector<std::string>& c) {
        return std::find(c.begin(), c.end(), command) != c.end();
    };
    while (!seen(s.commands)) {
        if (!s.changed.wait_until(s.mutex, deadline)) return seen(s.commands);
    }
    return true;
}

std::vector<ScriptedModem::DeviceEvent> ScriptedModem::device_events() const {
    Lock lock(state_->mutex);
    return state_->events;
}

int ScriptedModem::opens() const {
    Lock lock(state_->mutex);
    return state_->opens;
}

int ScriptedModem::closes() const {
    Lock lock(state_->mutex);
    return state_->closes;
}

bool ScriptedModem::wait_for_closes(int count, std::chrono::milliseconds limit) const {
    State& s = *state_;
    Lock lock(s.mutex);
    auto deadline = Clock::now() + limit;
    while (s.closes < count) {
        if (!s.changed.wait_until(s.mutex, deadline)) return s.closes >= count;
    }
    return true;
}

bool ScriptedModem::wait_for_opens(int count, std::chrono::milliseconds limit) const {
    State& s = *state_;
    Lock lock(s.mutex);
    auto deadline = Clock::now() + limit;
    while (s.opens < count) {
        if (!s.changed.wait_until(s.mutex, deadline)) return s.opens >= count;
    }
    return true;
}

bool ScriptedModem::device_open() const {
    Lock lock(state_->mutex);
    if (state_->hung_up) return false;
    return state_->is_pty ? state_->slave_opens > 0 : !state_->peer_gone;
}

bool ScriptedModem::hung_up() const {
    Lock lock(state_->mutex);
    return state_->hung_up;
}

void ScriptedModem::set_trace(std::function<void(char direction, const std::string& text)> trace) {
    Lock lock(state_->mutex);
    state_->trace = std::move(trace);
}

PtyPair open_raw_pty() {
    PtyPair pair;
    pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.master) throw_errno("posix_openpt");
    if (::grantpt(pair.master.get()) != 0) throw_errno("grantpt");
    if (::unlockpt(pair.master.get()) != 0) throw_errno("unlockpt");
    char name[128];
    if (::ptsname_r(pair.master.get(), name, sizeof name) != 0) throw_errno("ptsname_r");
    pair.slave_path = name;
    pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.slave) throw_errno("open pty slave");
    termios t{};
    if (::tcgetattr(pair.slave.get(), &t) != 0) throw_errno("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(pair.slave.get(), TCSANOW, &t) != 0) throw_errno("tcsetattr");
    return pair;
}

SocketPair open_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno("socketpair");
    return SocketPair{unique_fd(fds[0]), unique_fd(fds[1])};
}

}  // namespace addons::sim
