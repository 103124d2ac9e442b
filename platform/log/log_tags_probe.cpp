// Writes one line for each of a few tags and priorities, as the deliverables do, so that a test
// can see which of them ANDROID_LOG_TAGS lets through.
#include <android/log.h>

#include <cstring>

// With "--debug", first lowers liblog's minimum priority to debug, as `celldb -v` does.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--debug") == 0) {
        __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
    }
    __android_log_print(ANDROID_LOG_VERBOSE, "AT", "AT verbose");
    __android_log_print(ANDROID_LOG_DEBUG, "AT", "AT debug");
    __android_log_print(ANDROID_LOG_DEBUG, "OEMINFO", "OEMINFO debug");
    __android_log_print(ANDROID_LOG_WARN, "OEMINFO", "OEMINFO warning");
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "untagged debug");
    __android_log_print(ANDROID_LOG_INFO, nullptr, "untagged info");
    return 0;
}
