// A short, narrated run of the AT channel (libostreljni's build) against the scripted modem on
// a raw pty: the handshake, a command with an intermediate and a final line, an unsolicited line,
// a message indication with its PDU, and a CME error. Prints both sides of every exchange and
// exits non-zero (with a line on standard error) when the channel does not behave as it should.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "at_reply_ptr.h"
#include "at_tok.h"
#include "atchannel.h"
#include "scripted_modem.h"
#include "standard_options.h"

namespace {

using addons::sim::Answer;
using addons::sim::ScriptedModem;
using namespace std::chrono_literals;

// Guards both standard output and unsolicited_count, so a printed line and the count that goes
// with it change together. It is not recursive: code that already holds it must not call say.
std::mutex print_mutex;
std::condition_variable unsolicited_arrived;
int unsolicited_count = 0;

void say(const std::string& text) {
    std::lock_guard<std::mutex> lock(print_mutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Prints with printf instead of say because it holds print_mutex itself, and a second lock on the
// same thread would hang. The count goes up under that lock too, so a waiter can't miss the change
// between its test and its sleep. A null pdu means the line came alone.
void on_unsolicited(const char* line, const char* pdu) {
    std::lock_guard<std::mutex> lock(print_mutex);
    if (pdu != nullptr) {
        std::printf("  channel  handler got   %s  with PDU %s\n", line, pdu);
    } else {
        std::printf("  channel  handler got   %s\n", line);
    }
    std::fflush(stdout);
    ++unsolicited_count;
    unsolicited_arrived.notify_all();
}

// The count is the total since the start of the run, not the number of new arrivals: step 3 waits
// for 1 and step 4 for 2. The predicate is tested before sleeping, so a line that came in before
// this call is found at once. After 5 s without it the result is false.
bool wait_for_unsolicited(int count) {
    std::unique_lock<std::mutex> lock(print_mutex);
    return unsolicited_arrived.wait_for(lock, 5s, [&] { return unsolicited_count >= count; });
}

using atchannel::ReplyPtr;

// Copes with a null reply and a null finalLine, so it can be called on whatever a command gave
// back, before the checks judge it.
void describe(int result, const AtReply* reply) {
    std::string text = "  channel  result " + std::to_string(result);
    if (reply != nullptr) {
        text += ", ok=" + std::to_string(reply->ok) + ", final \"" +
                (reply->finalLine ? reply->finalLine : "") + "\"";
        for (const AtReplyLine* line = reply->lines; line != nullptr; line = line->next) {
            text += std::string(", line \"") + line->text + "\"";
        }
    }
    say(text);
}

int failures = 0;
// A failed check doesn't stop the run: the later steps still execute, and the total decides the
// exit status at the end.
void check(bool condition, const char* what) {
    if (!condition) {
        say(std::string("  FAILED: ") + what);
        ++failures;
    }
}

constexpr const char kUsage[] =
    "usage: atchannel_demo\n"
    "       atchannel_demo --help | --version\n"
    "Runs the AT channel (libostreljni's build) against a scripted modem on a raw pty and\n"
    "narrates each exchange on standard output. Exit status: 0 when the channel behaved, 1 when\n"
    "a check failed (named on standard error), 2 a usage error.\n";

int run_demo() {
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    // The modem takes over the master end here; pty keeps the slave end until at_open is called.
    ScriptedModem modem(std::move(pty.master));
    modem.set_trace([](char direction, const std::string& text) {
        if (direction == '<') say("  modem    received     " + text);
        if (direction == '>') say("  modem    sent         " + text);
    });
    // The answers are in place before the channel opens, so the first handshake attempt already
    // finds its reply.
    modem.on("ATE0Q0V1", Answer::Ok());
    modem.on("AT+CSQ", Answer::Ok({"+CSQ: 21,99"}));
    modem.on("AT+CPIN?", Answer::Final("+CME ERROR: 10"));

    say("Opening the AT channel on " + pty.slave_path +
        " (a raw pty; the scripted modem serves the "
        "other end).");
    // release() gives up ownership of the descriptor, so pty will not close it when run_demo
    // returns. Closing it is then up to the channel, which the wait after at_close verifies.
    if (at_open(pty.slave.release(), on_unsolicited) != 0) {
        say("  FAILED: at_open");
        std::fprintf(stderr, "atchannel_demo: at_open failed\n");
        return 1;
    }

    say("\n1. Handshake: \"ATE0Q0V1\" (echo off, result codes on, verbose), up to 8 tries of "
        "250 ms.");
    int result = at_handshake();
    say("  channel  at_handshake returned " + std::to_string(result));
    check(result == AT_RESULT_OK, "the handshake should succeed");

    say("\n2. A command with an intermediate and a final line: signal quality, taking the line "
        "that begins with \"+CSQ:\".");
    // Starts as null so that reply is simply empty if the call stores nothing. The ReplyPtr takes
    // the pointer over right after the call, which frees the reply on every way out.
    AtReply* raw = nullptr;
    result = at_send_command_singleline("AT+CSQ", "+CSQ:", &raw);
    ReplyPtr reply(raw);
    describe(result, reply.get());
    // Two separate verdicts: result tells whether the exchange itself worked, reply->ok whether
    // the modem's final line was a success. Step 5 shows them differ, with AT_RESULT_OK and ok
    // equal to 0.
    check(result == AT_RESULT_OK && reply && reply->ok > 0 && reply->lines,
          "AT+CSQ should give its line");
    if (reply && reply->lines) {
        // The tokenizer moves this pointer along the text, so it works on a copy and
        // reply->lines->text stays put. For "+CSQ: 21,99" the start call passes the prefix, then
        // the two integer calls give 21 and 99.
        char* cursor = reply->lines->text;
        // -1 is neither expected value, so if tokenizing stops early the check below fails instead
        // of comparing unset variables.
        int rssi = -1;
        int ber = -1;
        if (at_tok_start(&cursor) == 0 && at_tok_nextint(&cursor, &rssi) == 0 &&
            at_tok_nextint(&cursor, &ber) == 0) {
            say("  channel  tokenized: signal " + std::to_string(rssi) + ", bit error rate " +
                std::to_string(ber));
        }
        check(rssi == 21 && ber == 99, "the tokenizer should read 21 and 99");
    }

    say("\n3. An unsolicited line: the modem reports a registration change on its own.");
    modem.send_line("+CREG: 1,\"00C3\",\"1A2B\"");
    check(wait_for_unsolicited(1), "the handler should get the +CREG line");

    say("\n4. A message indication: \"+CMT:\" and its PDU reach the handler in one call.");
    // Header and PDU must arrive as one handler call, which is why the total expected next is 2
    // and not 3.
    modem.send_indication(
        "+CMT: ,24",
        "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
    check(wait_for_unsolicited(2), "the handler should get the +CMT pair");

    say("\n5. A CME error: the PIN query fails with \"+CME ERROR: 10\" (SIM not inserted).");
    // raw still holds the first reply, which the ReplyPtr owns. Left as it is, a call that stored
    // nothing would make reset take the very pointer it is about to free.
    raw = nullptr;
    result = at_send_command_singleline("AT+CPIN?", "+CPIN:", &raw);
    reply.reset(raw);
    describe(result, reply.get());
    // -1 stands for "no reply at all" and so can't be mistaken for the expected 10.
    int cme = reply ? at_get_cme_error(reply.get()) : -1;
    say("  channel  at_get_cme_error gives " + std::to_string(cme));
    check(result == AT_RESULT_OK && reply && reply->ok == 0 && cme == 10,
          "the CME error should be 10");

    say("\nClosing the channel.");
    at_close();
    // The close is observed from the modem's end of the pty, so it proves that the device was
    // really let go and not just that at_close returned.
    check(modem.wait_for_closes(1, 5s), "the device should be closed");
    modem.set_trace(nullptr);
    say(failures == 0 ? "AT channel demo finished." : "AT channel demo FAILED.");
    if (failures == 0) return 0;
    std::fprintf(stderr, "atchannel_demo: %d check(s) of the channel failed\n", failures);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = addons::cli::answer_help_or_version(argc, argv, "atchannel_demo", kUsage)) {
        return *status;
    }
    if (argc > 1) return addons::cli::refuse_argument("atchannel_demo", argv[1], kUsage);
    try {
        return run_demo();
    } catch (const std::exception& e) {
        // The pty or the scripted modem could not be set up.
        std::fprintf(stderr, "atchannel_demo: %s\n", e.what());
        return 1;
    }
}
