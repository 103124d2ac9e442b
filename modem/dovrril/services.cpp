// The four exported card services. Each call owns the process's one AT channel from opening the
// device to closing the channel; the call lock keeps a second caller from opening (and so
// resetting) the channel while another call is using it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dovrril.h"
#include "dovrril_log.h"
#include "malloc_ptr.h"
#include "redacted.h"
#include "ril_channel.h"
#include "singleline_value.h"

namespace addons::dovrril {
namespace {

// The services' own module state.
struct ServiceState {
    std::mutex call_lock;  // held around open, command and close of every call
};
ServiceState services;

using unique_text = addons::malloc_ptr<char>;

// A vendor authentication command: one argument inserted after the command's "=".
struct AuthCommand {
    const char* function;         // the exported function's name, as its log lines give it
    const char* argument_name;    // the argument's name in the first log line
    const char* command_start;    // the command up to the argument
    const char* response_prefix;  // the prefix of the answer line
};

constexpr AuthCommand kCave{"dsatvend_exec_cave_cmd", "randu", "AT^CAVE=", "^CAVE:"};
constexpr AuthCommand kMd5{"dsatvend_exec_md5_authr", "chap", "AT^MD5=", "^MD5:"};

// Whether a character of an argument would end the command line or start another command.
bool ends_command(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == ';';
}

// Runs one authentication command; the body of dsatvend_exec_cave_cmd and of
// dsatvend_exec_md5_authr.
char* run_auth_command(const AuthCommand& auth, const char* argument) {
    char command[kValueSize] = {};
    log_debug("%s(%s = %s)", auth.function, auth.argument_name, argument ? argument : "(null)");

    // A cut argument would be a different authentication request to the card: refuse it whole.
    const std::size_t longest = sizeof command - 1 - std::strlen(auth.command_start);
    if (argument == nullptr) {
        log_error("%s: no %s given", auth.function, auth.argument_name);
        return nullptr;
    }
    if (std::size_t length = std::strlen(argument); length > longest) {
        log_error("%s: %s too long (%zu characters, at most %zu)", auth.function,
                  auth.argument_name, length, longest);
        return nullptr;
    }
    // The modem ends a command line at a line end and chains commands at a ';': an argument
    // holding either (or any other control character) would run a command of its own.
    if (const char* ender = std::find_if(argument, argument + std::strlen(argument), ends_command);
        *ender != '\0') {
        log_error("%s: %s refused: character 0x%02x at %zu would end the command", auth.function,
                  auth.argument_name, static_cast<unsigned char>(*ender),
                  static_cast<std::size_t>(ender - argument));
        return nullptr;
    }

    unique_text output(static_cast<char*>(std::malloc(kValueSize)));
    if (output == nullptr) {
        log_error("%s: malloc output err", auth.function);
        return nullptr;
    }

    std::lock_guard<std::mutex> call(services.call_lock);
    int fd = -1;
    if (ril_open(&fd) != 0) {
        log_error("%s: connect AT Error!", auth.function);
        return nullptr;
    }
    std::memset(output.get(), 0, kValueSize);
    std::snprintf(command, sizeof command, "%s%s", auth.command_start, argument);
    int result = send_at_singleline_value(command, auth.response_prefix, output.get());
    if (result < 0) {
        ril_close(fd);
        log_error("%s: send AT command Error(%d)!", auth.function, result);
        return nullptr;
    }
    log_debug("%s: output= %s", auth.function, Redacted(output.get()).c_str());
    ril_close(fd);
    return output.release();
}

}  // namespace
}  // namespace addons::dovrril

using namespace addons::dovrril;

extern "C" char* dsatvend_get_imsi(void) {
    log_debug("%s", "dsatvend_get_imsi");
    unique_text output(static_cast<char*>(std::malloc(kValueSize)));
    if (output == nullptr) {
        log_error("dsatvend_get_imsi: malloc output err");
        return nullptr;
    }

    std::lock_guard<std::mutex> call(services.call_lock);
    int fd = -1;
    if (ril_open(&fd) != 0) {
        log_error("dsatvend_get_imsi: connect AT Error!");
        return nullptr;
    }
    std::memset(output.get(), 0, kValueSize);
    // The empty prefix takes the first line of the answer whole.
    int result = send_at_singleline_value("AT+CIMI", "", output.get());
    ril_close(fd);
    if (result < 0) {
        output.reset();
        log_error("dsatvend_get_imsi: send AT command Error(%d)!", result);
        return nullptr;
    }
    log_debug("%s: output= %s", "dsatvend_get_imsi", Redacted(output.get()).c_str());
    return output.release();
}

extern "C" int fn_uim_auth(char* out) {
    char value[kValueSize] = {};
    log_debug("%s", "fn_uim_auth");
    if (out == nullptr) {
        log_error("fn_uim_auth: no output buffer given");
        return -1;
    }

    std::lock_guard<std::mutex> call(services.call_lock);
    int fd = -1;
    if (ril_open(&fd) != 0) {
        log_error("fn_uim_auth: connect AT Error!");
        return -1;
    }
    int result = send_at_singleline_value("AT^UIMAUTH=?", "^UIMAUTH:", value);
    ril_close(fd);
    if (result < 0) {
        log_error("fn_uim_auth: send AT command Error(%d)!", result);
        return -1;
    }
    // Which authentication the modem supports is no secret of the subscriber's.
    log_debug("%s: output= %s", "fn_uim_auth", value);
    std::memcpy(out, value, std::strlen(value) + 1);
    return 0;
}

extern "C" char* dsatvend_exec_cave_cmd(const char* randu) {
    return run_auth_command(kCave, randu);
}

extern "C" char* dsatvend_exec_md5_authr(const char* chap) {
    return run_auth_command(kMd5, chap);
}
