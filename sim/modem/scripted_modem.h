#pragma once
// A scripted modem: the other end of an AT channel, for tests, the benchmarks and the demo.
//
// It serves one descriptor (the master side of a pty in raw mode, or one end of a socket pair)
// on a thread of its own: it reads CR-terminated command lines and answers them by rules, sends
// unsolicited lines when told to, answers an SMS command with the "> " prompt and collects the
// PDU up to Ctrl-Z, can hang up, and records everything it received.
//
// Thread rules: every public member may be called from any thread; rules and recordings are
// guarded by one mutex inside. Writes to the descriptor happen on the serving thread or on the
// caller's thread, one whole chunk at a time under the same mutex.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace addons::sim {

// Bytes the modem sends on its own some time after a moment (an answer, or the loading of rules).
struct Scheduled {
    std::chrono::milliseconds after{0};
    std::string bytes;  // sent exactly as given; Line() frames a line as "\r\n<line>\r\n"
    static Scheduled Line(const std::string& line, std::chrono::milliseconds after = {}) {
        return Scheduled{after, "\r\n" + line + "\r\n"};
    }
};

// What the modem does with a command line that a rule matched.
struct Answer {
    std::vector<std::string> lines;      // intermediate lines, each sent as "\r\n<line>\r\n"
    std::string final = "OK";            // final line; empty with `silent`
    bool silent = false;                 // send nothing at all
    std::chrono::milliseconds delay{0};  // wait this long before answering (SMS: after the PDU)
    // For SMS commands: send the "> " prompt (without line end unless prompt_line_end), then
    // collect the PDU up to Ctrl-Z, and only then send lines and final.
    bool sms_prompt = false;
    bool prompt_line_end = false;
    // Raw bytes sent as they are before the lines (for odd framing: no CR, bare LF, ...).
    std::string raw_before;
    // Sent after the final line, each `after` milliseconds after the answer went out (unsolicited
    // lines that a command provokes, such as a registration change after a mode switch).
    std::vector<Scheduled> then;

    static Answer Ok(std::vector<std::string> lines = {}) { return Final("OK", std::move(lines)); }
    static Answer Final(std::string final, std::vector<std::string> lines = {}) {
        Answer a;
        a.lines = std::move(lines);
        a.final = std::move(final);
        return a;
    }
    static Answer Silence() {
        Answer a;
        a.final.clear();
        a.silent = true;
        return a;
    }
};

// A rule: a command line matched exactly or by prefix. Later rules take precedence over earlier
// ones, so a test can override a default. A rule may be used a limited number of times.
struct Rule {
    enum class Match { Exact, Prefix };
    Match match = Match::Exact;
    std::string command;
    Answer answer;
    int times = -1;  // -1: always; otherwise the rule expires after that many uses
};

class ScriptedModem {
public:
    // Takes ownership of fd and starts serving it. Commands that no rule matches are answered
    // "ERROR" (the default answer can be changed with set_default_answer).
    explicit ScriptedModem(unique_fd fd);
    // Stops serving and closes the descriptor (a hang-up, if not done already).
    ~ScriptedModem();
    ScriptedModem(const ScriptedModem&) = delete;
    ScriptedModem& operator=(const ScriptedModem&) = delete;

    void on(std::string command, Answer answer, int times = -1);        // exact match
    void on_prefix(std::string prefix, Answer answer, int times = -1);  // prefix match
    void add_rule(Rule rule);
    void set_default_answer(Answer answer);
    // Loads rules from the text format documented in rules_file.h; throws std::runtime_error
    // with the line number on a syntax error.
    void load_rules(const std::string& text);
    // The same, also taking the rules of the file's "device" section for `device` (e.g.
    // "/dev/mux_qsc3"); load_rules(text) takes only the rules outside any device section.
    void load_rules(const std::string& text, const std::string& device);

    // Sends "\r\n<line>\r\n" now.
    void send_line(const std::string& line);
    // Sends a message-indication line and its PDU line ("+CMT: ..." then the PDU).
    void send_indication(const std::string& line, const std::string& pdu);
    // Sends bytes exactly as given.
    void send_raw(const std::string& bytes);
    // Sends bytes later, from the serving thread (s.after from now).
    void schedule(Scheduled s);
    // Closes the modem's end: the channel's next read sees end of file (socket pair); on a pty
    // the kernel hangs the slave up, so a read already blocked on it fails with EIO and a later
    // read returns 0 (end of file). Further sends are ignored. Returns once the descriptor is
    // closed.
    void hang_up();
    // Called right after the modem closed its descriptor in a hang-up, on the thread doing it and
    // with the modem's lock held (so it must not call the modem): for a descriptor that is not
    // the only one on its end (the umockdev test bed's master), to let the far end see it too.
    void set_hang_up_hook(std::function<void()> hook);

    // Every command line received (without its CR), in order; SMS PDUs are recorded separately.
    std::vector<std::string> commands() const;
    std::vector<std::string> pdus() const;
    // Every byte received, as it came.
    std::string received() const;
    // Waits until `count` command lines have been received in all, or the time runs out.
    bool wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const;
    // Waits until a command line equal to `command` has been received.
    bool wait_for_command(const std::string& command, std::chrono::milliseconds limit) const;

    // A transition of a pty's slave side, seen from the master.
    struct DeviceEvent {
        enum class Kind { Opened, Closed } kind;
        std::chrono::steady_clock::time_point when;
    };
    // Opens and closes of the device seen from the master side (pty only; a socket pair has
    // none): Opened when the first descriptor of the slave is opened, Closed when the last one
    // is closed; a second open meanwhile, a dup or a fork is no event. The state the modem
    // starts in is no event: the slave that open_raw_pty() hands out opened counts as open, so
    // closing it is the first event. How it is seen (inotify on the slave's node, POLLHUP, and a
    // probe at the start) is told at the top of scripted_modem.cpp and in README.md.
    std::vector<DeviceEvent> device_events() const;
    int opens() const;
    int closes() const;
    bool wait_for_closes(int count, std::chrono::milliseconds limit) const;
    bool wait_for_opens(int count, std::chrono::milliseconds limit) const;
    // Whether some slave descriptor is open now (always true for a socket pair until hang-up).
    bool device_open() const;
    // Whether hang_up ran.
    bool hung_up() const;

    // Called for every exchange, for narration (demo, modem-sim): direction '<' for what the
    // modem received, '>' for what it sent, with the text in printable form; '*' for what
    // happened to the device ("opened", "closed", "hung up", "end of file"). Called on the thread
    // that did it (usually the serving thread), never with the modem's lock held.
    void set_trace(std::function<void(char direction, const std::string& text)> trace);

private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread server_;
};

// A pty pair in raw mode: the slave is what the channel under test opens (or is given), the
// master is what the scripted modem serves.
struct PtyPair {
    unique_fd master;
    unique_fd slave;
    std::string slave_path;
};
PtyPair open_raw_pty();

// A connected socket pair, for tests that need a true end of file (read returning 0).
struct SocketPair {
    unique_fd modem_end;
    unique_fd channel_end;
};
SocketPair open_socket_pair();

}  // namespace addons::sim
