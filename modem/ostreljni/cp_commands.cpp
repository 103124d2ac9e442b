// The four send functions: initialise the CP channel on demand, run one command, and turn its
// reply into a plain result. Replies are owned by AtReplyPtr on every path.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "at_reply_ptr.h"
#include "cp_channel.h"
#include "cp_log.h"
#include "ostreljni.h"

namespace ostrel {
namespace {

// A short pause before each command: the modem side of a freshly opened channel needs a moment.
void pause_before_command() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool succeeded(int result, const AtReply* reply) {
    return result == AT_RESULT_OK && reply != nullptr && reply->ok > 0;
}

const char* first_line_text(const AtReply& reply) {
    return reply.lines != nullptr ? reply.lines->text : nullptr;
}

// Copies text into out over exactly size bytes, as strncpy does (NUL padding after a shorter
// text), and terminates the last byte: callers may rely on out[size - 1] being NUL. size > 0.
void copy_cut(char* out, std::size_t size, const char* text) {
    std::strncpy(out, text, size);
    out[size - 1] = '\0';
}

// Writes the lines one after the other, cut so that text and NUL fit in size bytes; size > 0.
void join_cut(char* out, std::size_t size, const AtReplyLine* line) {
    std::size_t used = 0;
    for (; line != nullptr && used + 1 < size; line = line->next) {
        if (line->text == nullptr) continue;
        std::size_t length = std::min(std::strlen(line->text), size - 1 - used);
        std::memcpy(out + used, line->text, length);
        used += length;
    }
    out[used] = '\0';
}

// atoi's reading (leading white space, a sign, the digits up to the first other character, 0
// without digits), saturated at the int limits instead of overflowing.
int leading_number(const char* text) {
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace
}  // namespace ostrel

using AtReplyPtr = atchannel::ReplyPtr;
using ostrel::cp_log;
using ostrel::printable;

extern "C" int send_at_command(const char* command) {
    if (!ostrel::cp_channel_ready()) {
        cp_log("atInitCpChannel failed.\n");
        return CP_NOT_READY;
    }
    ostrel::pause_before_command();
    AtReply* received = nullptr;
    int result = at_send_command(command, &received);
    AtReplyPtr reply(received);
    if (!ostrel::succeeded(result, reply.get())) {
        cp_log("AT command(%s) failed err: %d\n", command, result);
        return CP_FAILED;
    }
    return CP_OK;
}

extern "C" int send_at_command_singleline(const char* command, const char* responsePrefix,
                                          char* out, int outLength) {
    // No room for even the terminator: nothing is sent, nothing written.
    if (outLength <= 0) return CP_NO_ROOM;
    cp_log("send_at_command_singleline command=%s,responsePrefix=%s.\n", command,
           printable(responsePrefix));
    // Whatever the flag says; a channel that is not ready makes the command itself fail.
    (void)atInitCpChannel();
    ostrel::pause_before_command();
    cp_log("send_at_command_singleline step 1\n");
    AtReply* received = nullptr;
    int result = at_send_command_singleline(command, responsePrefix, &received);
    AtReplyPtr reply(received);
    cp_log("send_at_command_singleline step 2\n");
    if (!ostrel::succeeded(result, reply.get())) {
        cp_log("AT command(%s) failed err: %d\n", command, result);
        return CP_FAILED;
    }
    cp_log("send_at_command_singleline step 3\n");
    const char* line = ostrel::first_line_text(*reply);
    if (line == nullptr) {
        cp_log("AT command(%s) no response string", command);
        return CP_NO_RESPONSE;
    }
    cp_log("send_at_command_singleline step 4\n");
    ostrel::copy_cut(out, static_cast<std::size_t>(outLength), line);
    cp_log("send_at_command_singleline step 5\n");
    reply.reset();
    cp_log("send_at_command_singleline step 6\n");
    return CP_OK;
}

extern "C" int send_at_command_multiline(const char* command, const char* responsePrefix, char* out,
                                         int outLength) {
    if (outLength <= 0) return CP_NO_ROOM;
    if (!ostrel::cp_channel_ready()) {
        cp_log("atInitCpChannel failed.\n");
        return CP_NOT_READY;
    }
    ostrel::pause_before_command();
    AtReply* received = nullptr;
    int result = at_send_command_multiline(command, responsePrefix, &received);
    AtReplyPtr reply(received);
    if (!ostrel::succeeded(result, reply.get())) {
        cp_log("AT command(%s) failed err: %d\n", command, result);
        return CP_FAILED;
    }
    if (ostrel::first_line_text(*reply) == nullptr) {
        cp_log("AT command(%s) no response string\n", command);
        return CP_NO_RESPONSE;
    }
    ostrel::join_cut(out, static_cast<std::size_t>(outLength), reply->lines);
    return CP_OK;
}

extern "C" int send_at_command_numeric(const char* command, int* out) {
    if (!ostrel::cp_channel_ready()) {
        cp_log("atInitCpChannel failed.\n");
        return CP_NOT_READY;
    }
    ostrel::pause_before_command();
    AtReply* received = nullptr;
    int result = at_send_command_numeric(command, &received);
    AtReplyPtr reply(received);
    if (!ostrel::succeeded(result, reply.get())) {
        cp_log("AT command(%s) failed err: %d\n", command, result);
        return CP_FAILED;
    }
    const char* line = ostrel::first_line_text(*reply);
    if (line == nullptr) {
        cp_log("AT command(%s) no response string\n", command);
        return CP_NO_RESPONSE;
    }
    *out = ostrel::leading_number(line);
    return CP_OK;
}
