/*
 * Turns the text of a tag setting into a LogTagFilter and answers lookups on it. parse_log_tags
 * cuts the text into words, and add_word stores each as an entry or as the value for the tags not
 * named. Tags are kept as views into the text, so that text must outlive the filter. Lookups scan
 * the entries in order and change nothing.
 */
#include "log_tags.h"

#include <algorithm>

namespace addons::log {

namespace {

// ANDROID_LOG_DEFAULT doubles as the mark of an unknown letter, which makes add_word drop the
// word.
int priority_for_letter(char letter) {
    switch (letter) {
    case 'v':
    case 'V': return ANDROID_LOG_VERBOSE;
    case 'd':
    case 'D': return ANDROID_LOG_DEBUG;
    case 'i':
    case 'I': return ANDROID_LOG_INFO;
    case 'w':
    case 'W': return ANDROID_LOG_WARN;
    case 'e':
    case 'E': return ANDROID_LOG_ERROR;
    case 'f':
    case 'F': return ANDROID_LOG_FATAL;
    case 's':
    case 'S': return ANDROID_LOG_SILENT;
    default: return ANDROID_LOG_DEFAULT;
    }
}

bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ',';
}

void add_word(LogTagFilter& filter, std::string_view word) {
    std::string_view tag = word;
    int priority = ANDROID_LOG_VERBOSE;
    // The last colon splits the word, so a tag may contain colons itself: "a:b:d" is tag "a:b" at
    // debug.
    std::size_t colon = word.rfind(':');
    if (colon != std::string_view::npos) {
        tag = word.substr(0, colon);
        std::string_view letter = word.substr(colon + 1);
        priority = letter.size() == 1 ? priority_for_letter(letter[0]) : ANDROID_LOG_DEFAULT;
    }
    if (tag.empty() || priority == ANDROID_LOG_DEFAULT) return;
    if (tag == "*") {
        filter.others = priority;
        filter.others_given = true;
        return;
    }
    // This search comes before the capacity check, so a tag already stored can still change its
    // priority when the table is full.
    for (std::size_t i = 0; i < filter.count; ++i) {
        if (filter.entries[i].tag == tag) {
            filter.entries[i].priority = priority;
            return;
        }
    }
    if (filter.count == LogTagFilter::kMaxEntries) return;
    filter.entries[filter.count++] = {tag, priority};
}

}  // namespace

const LogTagFilter::Entry* LogTagFilter::find(std::string_view tag) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (entries[i].tag == tag) return &entries[i];
    }
    return nullptr;
}

int LogTagFilter::threshold(std::string_view tag) const {
    const Entry* entry = find(tag);
    return entry != nullptr ? entry->priority : others;
}

// Starts from `others`, because unnamed tags need their lines too: "AT:e" alone gives info, not
// error.
int LogTagFilter::lowest() const {
    int low = others;
    for (std::size_t i = 0; i < count; ++i) low = std::min(low, entries[i].priority);
    return low;
}

LogTagFilter parse_log_tags(std::string_view text) {
    LogTagFilter filter;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_separator(text[at])) ++at;
        std::size_t end = at;
        while (end < text.size() && !is_separator(text[end])) ++end;
        // Separators at the end of the text leave end == at, so no empty word is added, and `at`
        // has already reached the end of the text, which stops the loop.
        if (end > at) add_word(filter, text.substr(at, end - at));
        at = end;
    }
    return filter;
}

}  // namespace addons::log
