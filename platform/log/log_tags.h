#pragma once
// ANDROID_LOG_TAGS, the host convention for choosing the log lines a program shows: words
// separated by blanks or commas, each "TAG:LETTER" (v d i w e f s, either case: verbose to
// silent) or a bare "TAG" (verbose); "*" stands for every tag not named. A tag not named and
// without a "*" word keeps liblog's own default on this machine, info. When a tag is named twice,
// the last word counts; a word with any other letter is ignored.
//
// The filter points into the text it was made from (the environment, which lives as long as the
// process) and owns no memory, so that it can stay in place for every log call, on any thread,
// until the process ends.
#include <android/log.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace addons::log {

struct LogTagFilter {
    // Words beyond this many are ignored.
    static constexpr std::size_t kMaxEntries = 32;
    struct Entry {
        std::string_view tag;
        int priority = ANDROID_LOG_DEFAULT;
    };

    std::array<Entry, kMaxEntries> entries{};
    std::size_t count = 0;
    int others = ANDROID_LOG_INFO;  // for the tags not named
    bool others_given = false;      // a "*" word set `others`

    // The entry naming `tag`, or null.
    const Entry* find(std::string_view tag) const;
    // The lowest priority a line of `tag` needs to be shown.
    int threshold(std::string_view tag) const;
    // The lowest threshold of all: liblog must let at least these lines reach the filter.
    int lowest() const;
};

LogTagFilter parse_log_tags(std::string_view text);

}  // namespace addons::log
