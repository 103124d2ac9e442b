// On the phone, which log lines are kept is decided by the system (logd and its tag properties).
// Debian's liblog on a desktop keeps only info and above, and ignores the environment. This object,
// linked into every deliverable that logs, applies the Android host convention ANDROID_LOG_TAGS
// (for example "*:v" or "*:d") to liblog's minimum priority when the library is loaded, so that
// a developer or the demo can see the debug lines. Only the global "*:<level>" entry is honoured.
#include <android/log.h>

#include <cstdlib>
#include <cstring>

namespace {

int priority_for_letter(char letter) {
    switch (letter) {
    case 'v': return ANDROID_LOG_VERBOSE;
    case 'd': return ANDROID_LOG_DEBUG;
    case 'i': return ANDROID_LOG_INFO;
    case 'w': return ANDROID_LOG_WARN;
    case 'e': return ANDROID_LOG_ERROR;
    case 'f': return ANDROID_LOG_FATAL;
    case 's': return ANDROID_LOG_SILENT;
    default: return ANDROID_LOG_DEFAULT;
    }
}

__attribute__((constructor)) void apply_host_log_priority() {
    const char* tags = std::getenv("ANDROID_LOG_TAGS");
    if (tags == nullptr) return;
    const char* global = std::strstr(tags, "*:");
    if (global == nullptr) return;
    int priority = priority_for_letter(global[2]);
    if (priority != ANDROID_LOG_DEFAULT) __android_log_set_minimum_priority(priority);
}

}  // namespace
