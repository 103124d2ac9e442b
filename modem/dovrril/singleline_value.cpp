#include "singleline_value.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "at_reply_ptr.h"
#include "dovrril.h"
#include "dovrril_log.h"

namespace addons::dovrril {
namespace {

using unique_reply = atchannel::ReplyPtr;

// The modem's multiplexer channel needs a moment after the channel is started before it takes
// a command.
constexpr std::chrono::milliseconds kSettleTime{10};

}  // namespace

int send_at_singleline_value(const char* command, const char* prefix, char* out) {
    log_debug("send_at_command_singleline command=%s,responsePrefix=%s.\n", command, prefix);
    std::this_thread::sleep_for(kSettleTime);

    AtReply* raw_reply = nullptr;
    int result = at_send_command_singleline(command, prefix, &raw_reply);
    unique_reply reply(raw_reply);
    if (result != AT_RESULT_OK || reply == nullptr || reply->ok <= 0) {
        log_error("AT command(%s) failed err: %d\n", command, result);
        return -2;
    }
    if (reply->lines == nullptr || reply->lines->text == nullptr) {
        log_error("AT command(%s) no response string", command);
        return -3;
    }
    // The channel took this line because it begins with the prefix: the value is what follows,
    // a blank after the colon included.
    const char* value = reply->lines->text + std::strlen(prefix);
    std::size_t length = std::min(std::strlen(value), kValueSize - 1);
    std::memcpy(out, value, length);
    out[length] = '\0';
    return 0;
}

}  // namespace addons::dovrril
