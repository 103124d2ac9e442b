// On the phone, which log lines are kept is decided by the system (logd and its tag properties).
// Debian's liblog on a desktop keeps only info and above and ignores the environment: it has one
// minimum priority for all tags and no per-tag setting. This object, linked into every deliverable
// that logs, applies the Android host convention ANDROID_LOG_TAGS (log_tags.h) when the image is
// loaded, so that a developer or the demo can see the debug lines:
// - only a "*:<letter>" word: liblog's minimum priority is set to it, nothing else changes;
// - words naming tags ("AT:v", "OEMINFO:d *:s"): the minimum priority is lowered to the lowest
//   priority named, and a logger is installed that writes a line to standard error, as liblog's
//   own does, only when its tag's entry lets it through. A null tag reaches the logger as liblog's
//   default tag, the program's name, so "dovrril:d" selects the untagged lines of `dovrril`.
//   Tags not named follow the "*" word, or else the minimum priority the program itself sets.
// A program that installs its own logger (the daemon stand-in, the tests' log capture) does so
// after this ran, and its logger wins. The filter lives in this image: an image that is unloaded
// must not leave its logger installed (the daemon stand-in installs its own again after loading
// each plug-in).
#include <android/log.h>

#include <cstdlib>

#include "log_tags.h"

namespace {

addons::log::LogTagFilter active_filter;    // trivially destructible: valid until the process ends
int applied_minimum = ANDROID_LOG_DEFAULT;  // the minimum priority set below

// A tag not named, with no "*" word, follows liblog's minimum priority when the program itself
// changed it after start-up (celldb -v lowers it to debug), else the default, info.
int threshold_for(const char* tag) {
    if (const addons::log::LogTagFilter::Entry* entry = active_filter.find(tag)) {
        return entry->priority;
    }
    if (active_filter.others_given) return active_filter.others;
    int now = __android_log_get_minimum_priority();
    return now != applied_minimum && now != ANDROID_LOG_DEFAULT ? now : active_filter.others;
}

void filtering_stderr_logger(const struct __android_logger_data* data, const char* message) {
    if (data->priority < threshold_for(data->tag != nullptr ? data->tag : "")) return;
    __android_log_stderr_logger(data, message);
}

__attribute__((constructor)) void ApplyHostLogTags() {
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) return;
    addons::log::LogTagFilter filter = addons::log::parse_log_tags(tags);
    if (filter.count == 0) {
        if (filter.others_given) __android_log_set_minimum_priority(filter.others);
        return;
    }
    active_filter = filter;
    applied_minimum = filter.lowest();
    __android_log_set_minimum_priority(applied_minimum);
    __android_log_set_logger(&filtering_stderr_logger);
}

}  // namespace
