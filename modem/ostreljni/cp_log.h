#pragma once
// The CP channel writes every message at error priority without a tag, like the AT channel of
// this library.
#include <cstdarg>

namespace ostrel {

[[gnu::format(printf, 1, 2)]] void cp_log(const char* format, ...);

// What a "%s" shows for a missing string, spelled out so that no NULL reaches the formatter.
inline const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace ostrel
