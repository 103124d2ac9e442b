// Writes one line for each of a few tags and priorities, as the deliverables do, so that a test
// can see which of them ANDROID_LOG_TAGS lets through.
#include <android/log.h>

int main() {
    __android_log_print(ANDROID_LOG_VERBOSE, "AT", "AT verbose");
    __android_log_print(ANDROID_LOG_DEBUG, "AT", "AT debug");
    __android_log_print(ANDROID_LOG_DEBUG, "OEMINFO", "OEMINFO debug");
    __android_log_print(ANDROID_LOG_WARN, "OEMINFO", "OEMINFO warning");
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "untagged debug");
    __android_log_print(ANDROID_LOG_INFO, nullptr, "untagged info");
    return 0;
}
