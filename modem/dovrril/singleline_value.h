#pragma once
// One single-line AT command whose value is cut out of its reply line.
#include <cstddef>

namespace addons::dovrril {

// Size of every value buffer: a value of at most 255 characters and its NUL.
inline constexpr std::size_t kValueSize = 256;

// Runs command on the open channel, expecting one line that begins with prefix, and copies what
// follows the prefix into out (kValueSize bytes; a longer value is cut to 255 characters).
// Returns 0; -2 when the channel failed or the modem answered with a failure final (or with a
// success final but without the line); -3 when the line came without text.
int send_at_singleline_value(const char* command, const char* prefix, char* out);

}  // namespace addons::dovrril
