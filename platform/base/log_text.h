#pragma once
// The text of one printf-style log line, formatted without ever ending the process: short texts
// (nearly all) on the stack, longer ones on the heap, and when the heap has no room left, the
// start of the text that fits on the stack. A process that runs out of memory still logs what
// it does about it (GLib's printf family would abort instead).
#include <cstdarg>
#include <cstdio>

#include "malloc_ptr.h"

namespace addons {

class LogText {
public:
    // `args` is consumed.
    LogText(const char* format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(stack_, sizeof stack_, format, copy);
        va_end(copy);
        if (length < 0) {
            stack_[0] = '\0';
            return;
        }
        if (static_cast<size_t>(length) < sizeof stack_) return;
        const size_t size = static_cast<size_t>(length) + 1;
        heap_.reset(static_cast<char*>(std::malloc(size)));
        if (heap_) std::vsnprintf(heap_.get(), size, format, args);
    }
    LogText(const LogText&) = delete;
    LogText& operator=(const LogText&) = delete;

    const char* c_str() const { return heap_ ? heap_.get() : stack_; }

private:
    char stack_[256];
    malloc_ptr<char> heap_;
};

}  // namespace addons
