#include "rules_file.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace addons::sim {
namespace {

// Derives from std::runtime_error, so a direct caller of decode_escapes gets the type the header
// promises, while parse_rules can still tell a bad line from other exceptions.
struct LineError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Gives -1 for anything but a hex digit, so callers test for a negative result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A CR is not a blank here: parse_rules strips it at the end of a line by a test of its own.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits "keyword rest" at the first run of blanks.
std::pair<std::string, std::string> split_word(const std::string& s) {
    // For "times 2", i stops at 5 and j at 6, which gives "times" and "2". Without a blank, both
    // reach the end and the rest is empty.
    std::size_t i = 0;
    while (i < s.size() && !is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && is_blank(s[j])) ++j;
    return {s.substr(0, i), s.substr(j)};
}

// 64 bits wide on every target: a long of 32 bits would refuse the same file's delays past
// 24 days and name a count past 2^31 as no number at all.
int64_t parse_number(const std::string& word, const char* what) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || end != word.data() + word.size() || word.empty() || value < 0)
        throw LineError(std::string("expected a number of ") + what + ", got \"" + word + "\"");
    return value;
}

// Tests the text before decoding, so \s alone counts as a text and yields one blank.
std::string need_text(const std::string& keyword, const std::string& rest) {
    if (rest.empty()) throw LineError("\"" + keyword + "\" needs a text");
    return decode_escapes(rest);
}

}  // namespace

std::string decode_escapes(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash; the check must come before the switch
        // reads it.
        if (++i == text.size()) throw LineError("a backslash ends the text");
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 's': out += ' '; break;
        case 'z': out += '\x1a'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // Digits beyond the end count as invalid, so a short escape such as \x4 is refused
            // instead of read past the text.
            int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) throw LineError("\\x needs two hex digits");
            // For \x41 this is 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hi * 16 + lo);
            // Moves to the second digit; the loop's own increment then passes it.
            i += 2;
            break;
        }
        default: throw LineError(std::string("unknown escape \\") + text[i]);
        }
    }
    return out;
}

RuleSet RulesFile::rules_for(const std::string& device) const {
    // Works on a copy, so the common section stays as parsed and can serve the next device.
    RuleSet set = common;
    auto it = devices.find(device);
    if (it == devices.end()) return set;
    for (const auto& r : it->second.rules) set.rules.push_back(r);
    // A device's default replaces the common one whole; the two answers are not merged.
    if (it->second.default_answer) set.default_answer = it->second.default_answer;
    for (const auto& s : it->second.scheduled) set.scheduled.push_back(s);
    return set;
}

RulesFile parse_rules(const std::string& text) {
    RulesFile file;
    RuleSet* section = &file.common;
    Answer* answer = nullptr;  // the rule or default being shaped
    Rule* rule = nullptr;      // the rule being shaped (null while shaping a default)
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.pop_back();
        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        line.erase(0, first);
        if (line.empty() || line[0] == '#') continue;
        // Named copies rather than a structured binding: the lambdas below capture them, which
        // C++17 allows for variables only.
        auto words = split_word(line);
        const std::string keyword = std::move(words.first);
        const std::string rest = std::move(words.second);
        try {
            auto start_rule = [&](Rule::Match match) {
                section->rules.push_back(Rule{match, need_text(keyword, rest), Answer{}, -1});
                rule = &section->rules.back();
                answer = &rule->answer;
            };
            auto need_answer = [&] {
                if (!answer)
                    throw LineError("\"" + keyword + "\" outside a rule (start one with \"on\")");
            };
            auto no_text = [&] {
                if (!rest.empty()) throw LineError("\"" + keyword + "\" takes no text");
            };
            if (keyword == "on") {
                start_rule(Rule::Match::Exact);
            } else if (keyword == "on-prefix") {
                start_rule(Rule::Match::Prefix);
            } else if (keyword == "default") {
                no_text();
                section->default_answer = Answer{};
                answer = &*section->default_answer;
                rule = nullptr;
            } else if (keyword == "device") {
                if (rest.empty()) throw LineError("\"device\" needs a path");
                section = &file.devices[rest];
                answer = nullptr;
                rule = nullptr;
            } else if (keyword == "common") {
                no_text();
                section = &file.common;
                answer = nullptr;
                rule = nullptr;
            } else if (keyword == "after") {
                auto [ms, line_text] = split_word(rest);
                const int64_t after = parse_number(ms, "milliseconds");
                section->scheduled.push_back(Scheduled::Line(need_text(keyword, line_text),
                                                             std::chrono::milliseconds(after)));
            } else if (keyword == "line") {
                need_answer();
                answer->lines.push_back(need_text(keyword, rest));
            } else if (keyword == "final") {
                need_answer();
                answer->final = need_text(keyword, rest);
            } else if (keyword == "silent") {
                need_answer();
                no_text();
                answer->silent = true;
                answer->final.clear();
            } else if (keyword == "delay") {
                need_answer();
                answer->delay = std::chrono::milliseconds(parse_number(rest, "milliseconds"));
            } else if (keyword == "prompt") {
                need_answer();
                if (!rest.empty() && rest != "line-end")
                    throw LineError("\"prompt\" takes nothing or \"line-end\"");
                answer->sms_prompt = true;
                answer->prompt_line_end = rest == "line-end";
            } else if (keyword == "raw") {
                need_answer();
                answer->raw_before += need_text(keyword, rest);
            } else if (keyword == "times") {
                need_answer();
                if (!rule) throw LineError("\"times\" applies to a rule, not to the default");
                const int64_t n = parse_number(rest, "uses");
                if (n > 1'000'000) throw LineError("\"times\" is too large");
                rule->times = static_cast<int>(n);
            } else if (keyword == "then") {
                need_answer();
                answer->then.push_back(Scheduled::Line(need_text(keyword, rest)));
            } else if (keyword == "then-after") {
                need_answer();
                auto [ms, line_text] = split_word(rest);
                const int64_t after = parse_number(ms, "milliseconds");
                answer->then.push_back(Scheduled::Line(need_text(keyword, line_text),
                                                       std::chrono::milliseconds(after)));
            } else {
                throw LineError("unknown directive \"" + keyword + "\"");
            }
        } catch (const LineError& e) {
            throw std::runtime_error("line " + std::to_string(line_no) + ": " + e.what());
        }
    }
    return file;
}

}  // namespace addons::sim
