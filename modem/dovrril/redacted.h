#pragma once
// The subscriber identity and the card's authentication results are secrets of the subscriber:
// the log shows only that a value came and how long it was.
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace addons::dovrril {

class Redacted {
public:
    explicit Redacted(const char* value) {
        std::snprintf(text_, sizeof text_, "[redacted, %zu characters]", std::strlen(value));
    }
    const char* c_str() const { return text_; }

private:
    char text_[48];
};

}  // namespace addons::dovrril
