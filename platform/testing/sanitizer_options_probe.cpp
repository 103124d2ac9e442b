// sanitizer_options_probe FAULT: commits FAULT, one a sanitizer reports, and says "survived" if
// the process goes on after it. The tests of the options compiled into every program of a
// sanitizer build (sanitizer_options.c) run it with none of the sanitizers' variables set, so that
// what the report does to the process (its status, whether it ends there) comes from the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

volatile int sink;

void leak() {
    void* volatile block = std::malloc(64);
    std::memset(block, 1, 64);
    block = nullptr;
}

void heap_overflow() {
    // A store through a volatile object: an optimised build would otherwise drop it as dead
    // before the free().
    volatile char* volatile block = static_cast<volatile char*>(std::malloc(8));
    block[8] = 1;
    std::free(const_cast<char*>(block));
}

void signed_overflow() {
    volatile int value = 0x7fffffff;
    sink = value + 1;
}

void data_race() {
    int shared = 0;
    std::thread other([&shared] { shared = 1; });
    shared = 2;
    other.join();
    sink = shared;
}

}  // namespace

int main(int argc, char** argv) {
    struct Fault {
        const char* name;
        void (*commit)();
    };
    static const Fault faults[] = {{"leak", leak},
                                   {"heap-overflow", heap_overflow},
                                   {"signed-overflow", signed_overflow},
                                   {"data-race", data_race}};
    for (const Fault& fault : faults) {
        if (argc == 2 && std::strcmp(argv[1], fault.name) == 0) {
            fault.commit();
            std::puts("survived");
            return 0;
        }
    }
    std::fputs("usage: sanitizer_options_probe leak|heap-overflow|signed-overflow|data-race\n",
               stderr);
    return 2;
}
