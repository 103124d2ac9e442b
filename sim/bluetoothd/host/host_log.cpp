#include "host_log.h"

#include <android/log.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "plugin_calls.h"

namespace addons::bluetoothd {

namespace {

// liblog puts its default tag in place of a null tag before the logger sees it; this marker,
// which no plug-in uses, stands for "no tag".
constexpr const char kNoTag[] = "\x01no-tag";

char priority_letter(int priority) {
    if (priority <= ANDROID_LOG_VERBOSE) return 'V';
    switch (priority) {
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    default: return 'F';
    }
}

void on_android_log(const struct __android_logger_data* data, const char* message) {
    BackInHost host;  // a plug-in's log line is written by the host
    const char* tag = data->tag;
    if (tag == nullptr || std::strcmp(tag, kNoTag) == 0) tag = "-";
    log_line("log: %c/%s: %s", priority_letter(data->priority), tag, message ? message : "");
}

}  // namespace

void install_android_logger() {
    __android_log_set_default_tag(kNoTag);
    keep_every_android_log_line();
}

void keep_every_android_log_line() {
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    __android_log_set_logger(&on_android_log);
}

void log_error(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        log_line("error: (unprintable: \"%s\")", format);
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    log_line("error: %s", text.c_str());
}

}  // namespace addons::bluetoothd
