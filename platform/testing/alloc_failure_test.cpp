// The injector must fail exactly the armed allocation, of every allocation function, on the
// threads that are counted, and nothing else.
#include "alloc_failure.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace addons::testing {
namespace {

// Volatile so that the compiler cannot see through an allocation and drop it.
void* volatile g_sink;

struct AllocationCase {
    const char* name;
    // Makes one allocation; returns whether it succeeded, releasing what it got.
    bool (*allocate)();
    // Allocations counted for three calls with the second failing: a thrown std::bad_alloc is
    // itself allocated with malloc.
    std::size_t counted = 3;
};

const AllocationCase kCases[] = {
    {"malloc", [] { return (g_sink = std::malloc(10)) != nullptr && (std::free(g_sink), true); }},
    {"calloc", [] { return (g_sink = std::calloc(3, 4)) != nullptr && (std::free(g_sink), true); }},
    {"realloc of null",
     [] { return (g_sink = std::realloc(nullptr, 8)) != nullptr && (std::free(g_sink), true); }},
    {"strdup", [] { return (g_sink = strdup("abc")) != nullptr && (std::free(g_sink), true); }},
    {"strndup",
     [] { return (g_sink = strndup("abcdef", 2)) != nullptr && (std::free(g_sink), true); }},
    {"posix_memalign",
     [] {
         void* p = nullptr;
         if (posix_memalign(&p, 64, 100) != 0) return false;
         std::free(p);
         return true;
     }},
    {"aligned_alloc",
     [] { return (g_sink = aligned_alloc(64, 128)) != nullptr && (std::free(g_sink), true); }},
    {"memalign",
     [] { return (g_sink = memalign(64, 100)) != nullptr && (std::free(g_sink), true); }},
    {"operator new",
     [] {
         try {
             g_sink = new int(1);  // through the sink: a new and delete in sight may be elided
             delete static_cast<int*>(g_sink);
             return true;
         } catch (const std::bad_alloc&) {
             return false;
         }
     },
     4},
    {"operator new[]",
     [] {
         try {
             g_sink = new char[20];
             delete[] static_cast<char*>(g_sink);
             return true;
         } catch (const std::bad_alloc&) {
             return false;
         }
     },
     4},
    {"nothrow operator new",
     [] {
         // Through the sink, as above: clang elides a new and delete it sees together.
         g_sink = new (std::nothrow) int(1);
         const bool allocated = g_sink != nullptr;
         delete static_cast<int*>(g_sink);
         return allocated;
     }},
    {"aligned operator new",
     [] {
         struct alignas(64) Wide {
             char bytes[64];
         };
         try {
             g_sink = new Wide;
             delete static_cast<Wide*>(g_sink);
             return true;
         } catch (const std::bad_alloc&) {
             return false;
         }
     },
     4},
};

TEST(AllocFailure, FailsTheArmedAllocationOfEachFunctionOnce) {
    for (const AllocationCase& c : kCases) {
        SCOPED_TRACE(c.name);
        bool results[3];
        {
            ScopedAllocFailure armed(2);
            for (bool& result : results) result = c.allocate();
            EXPECT_EQ(alloc_failure_count(), c.counted);
            EXPECT_TRUE(alloc_failure_hit());
        }
        EXPECT_TRUE(results[0]);
        EXPECT_FALSE(results[1]);
        EXPECT_TRUE(results[2]);
    }
}

TEST(AllocFailure, CountsWithoutFailingWhenArmedWithZero) {
    bool ok;
    {
        ScopedAllocFailure armed(0);
        ok = kCases[0].allocate() && kCases[1].allocate();
        EXPECT_EQ(alloc_failure_count(), 2u);
        EXPECT_FALSE(alloc_failure_hit());
    }
    EXPECT_TRUE(ok);
}

// Called through a variable, so that the compiler does not take the failed realloc's block as
// freed.
void* (*volatile g_realloc)(void*, std::size_t) = std::realloc;

TEST(AllocFailure, AFailedReallocKeepsTheBlockAndReallocToZeroIsNeverFailed) {
    char* block = static_cast<char*>(std::malloc(4));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abc", 4);
    void* grown;
    {
        ScopedAllocFailure armed(1);
        grown = g_realloc(block, 4096);
    }
    EXPECT_EQ(grown, nullptr);
    EXPECT_STREQ(block, "abc");  // still ours, still intact
    {
        ScopedAllocFailure armed(1);
        g_sink = g_realloc(block, 0);  // frees; a failure here would leak the block
        EXPECT_EQ(alloc_failure_count(), 0u);
    }
    std::free(g_sink);
}

// A thread started before arming (starting one allocates on the starting thread), which
// allocates once when told to.
class OtherThread {
public:
    explicit OtherThread(bool adopt)
        : thread_([this, adopt] {
              if (adopt) alloc_failure_adopt_thread();
              started_ = true;
              while (!go_) std::this_thread::yield();
              ok_ = kCases[0].allocate();
          }) {
        while (!started_) std::this_thread::yield();
    }
    bool allocate() {
        go_ = true;
        thread_.join();
        return ok_;
    }

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> go_{false};
    bool ok_ = false;
    std::thread thread_;
};

TEST(AllocFailure, CountsOnlyTheThreadsThatOptedIn) {
    struct {
        const char* name;
        Scope scope;
        bool adopt;
        bool other_counted;
    } const cases[] = {
        {"another thread", Scope::ThisThread, false, false},
        {"an adopted thread", Scope::ThisThread, true, true},
        {"all threads", Scope::AllThreads, false, true},
        {"a thread started before arming", Scope::ThisThreadAndItsThreads, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherThread other(c.adopt);
        bool other_ok;
        {
            ScopedAllocFailure armed(1, c.scope);
            other_ok = other.allocate();
        }
        EXPECT_EQ(other_ok, !c.other_counted);
    }
}

// Counted allocations of a thread started while armed that allocates `allocations` times.
std::size_t counted_with_a_started_thread(Scope scope, int allocations) {
    ScopedAllocFailure armed(0, scope);
    std::thread worker([allocations] {
        for (int i = 0; i < allocations; ++i) kCases[0].allocate();
    });
    worker.join();
    return alloc_failure_count();
}

TEST(AllocFailure, FollowsTheThreadsThatTheArmingThreadStarts) {
    const std::size_t starting = counted_with_a_started_thread(Scope::ThisThreadAndItsThreads, 0);
    EXPECT_EQ(counted_with_a_started_thread(Scope::ThisThreadAndItsThreads, 5), starting + 5);
    EXPECT_EQ(counted_with_a_started_thread(Scope::ThisThread, 5), starting);
}

TEST(AllocFailure, LeavesUncountedRegionsAlone) {
    bool inside, after;
    {
        ScopedAllocFailure armed(1);
        {
            UncountedAllocations uncounted;
            inside = kCases[0].allocate();
        }
        after = kCases[0].allocate();
        EXPECT_EQ(alloc_failure_count(), 1u);
    }
    EXPECT_TRUE(inside);
    EXPECT_FALSE(after);
}

TEST(AllocFailure, AnAdoptionEndsAtDisarm) {
    std::atomic<int> step{0};
    bool first = false, second = false;
    std::thread other([&] {
        alloc_failure_adopt_thread();
        step = 1;
        while (step != 2) std::this_thread::yield();
        first = kCases[0].allocate();  // armed, adopted: fails
        step = 3;
        while (step != 4) std::this_thread::yield();
        second = kCases[0].allocate();  // armed again, adoption gone: not counted
        step = 5;
    });
    while (step != 1) std::this_thread::yield();
    alloc_failure_arm(1);
    step = 2;
    while (step != 3) std::this_thread::yield();
    alloc_failure_disarm();
    alloc_failure_arm(1);
    step = 4;
    while (step != 5) std::this_thread::yield();
    EXPECT_EQ(alloc_failure_count(), 0u);
    alloc_failure_disarm();
    other.join();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
}

// A thread started inside the path, as a reader thread is: each allocation of its starting and
// of its own code fails in turn, none of the runtime's setting it up.
TEST(AllocFailure, SweepsOverAThreadStartedWhileArmedForAllThreads) {
    bool started = false, allocated = false;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) {
            started = allocated = false;
            try {
                std::thread worker([&] { allocated = kCases[0].allocate(); });
                started = true;
                worker.join();
            } catch (const std::exception&) {  // bad_alloc, or system_error from pthread_create
            }
        },
        [&](std::size_t n, bool hit) {
            if (!hit) {
                EXPECT_TRUE(started && allocated) << "at N = " << n;
            }
        },
        1000, Scope::AllThreads);
    EXPECT_GT(highest, 2u);
}

TEST(AllocFailure, SweepsUntilARunCompletesWithoutTheFailure) {
    std::vector<std::pair<std::size_t, bool>> checked;
    bool completed = false;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) {
            completed = false;
            std::vector<std::string> three;
            try {
                for (int i = 0; i < 3; ++i) three.emplace_back(std::string(100, 'x'));
            } catch (const std::bad_alloc&) {
                return;
            }
            completed = true;
        },
        [&](std::size_t n, bool hit) {
            checked.emplace_back(n, hit);
            EXPECT_EQ(completed, !hit) << "at N = " << n;
        });
    // Three strings of 100 bytes, and the vector's array growing 1, 2, 4 elements: six allocations.
    EXPECT_EQ(highest, 7u);
    ASSERT_EQ(checked.size(), 7u);
    for (std::size_t i = 0; i < checked.size(); ++i) {
        EXPECT_EQ(checked[i].first, i + 1);
        EXPECT_EQ(checked[i].second, i + 1 < 7);
    }
}

TEST(AllocFailure, ReturnsZeroWhenNoRunWithinTheLimitCompletes) {
    const std::size_t highest = sweep_alloc_failures(
        [](std::size_t) {
            for (int i = 0; i < 10; ++i) kCases[0].allocate();
        },
        [](std::size_t, bool hit) { EXPECT_TRUE(hit); }, 5);
    EXPECT_EQ(highest, 0u);
}

// Blocks allocated through the injector stay visible to LeakSanitizer. The block's address is
// kept only disguised, so that the check finds nothing pointing at it (and prints its report of
// that block, expected here); then it is freed.
std::uintptr_t volatile g_disguised;

__attribute__((noinline)) void allocate_disguised() {
    g_disguised = reinterpret_cast<std::uintptr_t>(std::malloc(48)) ^ ~std::uintptr_t{0};
}

__attribute__((noinline)) void clobber_stack() {
    volatile char scratch[4096];
    for (auto& c : scratch) c = 0;
}

TEST(AllocFailure, LeakSanitizerStillSeesTheBlocks) {
    if (__lsan_do_recoverable_leak_check == nullptr) GTEST_SKIP() << "not under LeakSanitizer";
    EXPECT_FALSE(alloc_failure_leaks_found());
    allocate_disguised();
    clobber_stack();
    EXPECT_TRUE(alloc_failure_leaks_found());
    std::free(reinterpret_cast<void*>(g_disguised ^ ~std::uintptr_t{0}));
}

TEST(AllocFailure, IgnoresTheCallersInALibraryWhenAsked) {
    // asprintf allocates from inside the C library.
    auto format = [] {
        char* text = nullptr;
        const bool made = asprintf(&text, "%d", 42) > 0;
        std::free(text);
        return made;
    };
    alloc_failure_ignore_callers_in("libc.so");
    bool made;
    std::size_t counted;
    {
        ScopedAllocFailure armed(1);
        made = format();
        counted = alloc_failure_count();
    }
    alloc_failure_count_all_callers();
    EXPECT_TRUE(made);
    EXPECT_EQ(counted, 0u);
    {
        ScopedAllocFailure armed(1);
        made = format();
        counted = alloc_failure_count();
    }
    EXPECT_FALSE(made);
    EXPECT_GT(counted, 0u);
}

// libdbus allocates through malloc: each of its allocations is reached, and it reports each
// failure as out of memory.
TEST(AllocFailure, ReachesTheAllocationsOfLibdbus) {
    bool made = false;
    auto path = [&](std::size_t) {
        DBusMessage* m = dbus_message_new_method_call("org.example", "/", "org.example.I", "M");
        made = m != nullptr;
        if (m != nullptr) {
            const char* text = "text";
            made = dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
            dbus_message_unref(m);
        }
    };
    path(0);  // once unarmed, for what libdbus sets up on first use
    const std::size_t highest = sweep_alloc_failures(
        path, [&](std::size_t n, bool hit) { EXPECT_EQ(made, !hit) << "at N = " << n; });
    EXPECT_GT(highest, 2u);
    dbus_shutdown();
}

}  // namespace
}  // namespace addons::testing
