#pragma once
// I/O faults for the AT channel's tests, injected at the system calls the channel makes: this
// file defines read, write and poll (and the waits: nanosleep and the condition waits) in the
// test program itself, so the channel's calls, compiled into the same program, come here first.
// A call that is not to fail goes on to the C library's definition.
//
// Faults apply to one device only (the channel's, by its device number or inode, which a
// duplicate shares), except the waits, which have no descriptor.
#include <atomic>

namespace atchannel::testing {

class IoFaultInterposer {
public:
    // Faults from now on apply to the device that `fd` refers to.
    explicit IoFaultInterposer(int fd);
    ~IoFaultInterposer();  // every fault off
    IoFaultInterposer(const IoFaultInterposer&) = delete;
    IoFaultInterposer& operator=(const IoFaultInterposer&) = delete;

    // The next write to the device fails with `error` (once).
    void fail_next_write(int error) { fail_write(1, error); }
    // The `nth` write to the device from now on (1: the next) fails with `error` (once).
    void fail_write(int nth, int error);
    // Every read, write and poll of the device, every nanosleep and every condition wait, on
    // every thread, is interrupted once before it goes through: the call fails with EINTR (a
    // nanosleep after half its time, with the rest in its remainder; a condition wait returns at
    // once, as a spurious wake-up does).
    void interrupt_every_call(bool on);

    struct Counts {
        std::atomic<int> failed_writes{0};
        std::atomic<int> interrupted_reads{0};
        std::atomic<int> interrupted_writes{0};
        std::atomic<int> interrupted_polls{0};
        std::atomic<int> interrupted_sleeps{0};
        std::atomic<int> spurious_wakeups{0};
    };
    static Counts& counts();
};

}  // namespace atchannel::testing
