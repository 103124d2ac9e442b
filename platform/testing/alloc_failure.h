#pragma once
// Allocation-failure injection for tests: the Nth allocation fails, so that a test can walk a path
// with N = 1, 2, 3, ... and prove that every allocation it makes is checked and unwound.
//
// Linking addons::alloc_failure into a test program replaces malloc, calloc, realloc,
// reallocarray, posix_memalign, aligned_alloc, memalign, strdup, strndup, free and the global
// operator new/new[]/delete (nothrow and aligned forms too) of the whole process; libdbus, GLib
// and SQLite allocate through malloc, so their allocations are reached as well. The replacements
// forward to the next definition (glibc's, or the sanitizer's under ASan, so that LeakSanitizer
// still sees every block).
//
// Only allocations made on threads that have opted in are counted: the thread that armed, any
// thread that called alloc_failure_adopt_thread() since the last disarm, or every thread when
// armed with Scope::AllThreads. A JVM or a test framework around the path is left alone. (To tell
// threads that run their own code from ones a sanitizer runtime is still setting up, the
// injector wraps pthread_create too; AllThreads counts only the former.)
//
// Not for ThreadSanitizer builds (its runtime must see allocations first): tests that sweep carry
// no "threaded" label, so the TSan run of tools/test leaves them out.
#include <cstddef>
#include <functional>

namespace addons::testing {

// ThisThreadAndItsThreads: the arming thread and every thread it (or such a thread) starts while
// armed, as a reader thread started inside the path; threads started before arming, such as a
// stand-in serving the other end, are left alone.
enum class Scope { ThisThread, AllThreads, ThisThreadAndItsThreads };

// The nth counted allocation after this call fails (returns null, or throws std::bad_alloc from
// operator new), once; later allocations succeed again. nth = 0 counts without failing.
void alloc_failure_arm(std::size_t nth, Scope scope = Scope::ThisThread);
// Stops counting and failing; ends every thread's adoption.
void alloc_failure_disarm();
// Counts the calling thread's allocations too, until the next disarm. May be called before arm.
void alloc_failure_adopt_thread();
// Did the armed failure happen since arming (it stays true after disarm, until the next arm)?
bool alloc_failure_hit();
// Counted allocations since arming.
std::size_t alloc_failure_count();

// Allocations called directly from the loaded library whose path contains `library` are never
// counted from now on: for a preloaded stand-in that aborts when it gets no memory (umockdev's
// preload library, which fakes the modem devices), which is the rig and not the code under test.
// Known by the return address: a function of the library that calls malloc as its very last act
// (a tail call) is seen as its own caller's.
void alloc_failure_ignore_callers_in(const char* library);
// Ends every alloc_failure_ignore_callers_in.
void alloc_failure_count_all_callers();

// While one is alive, the calling thread's allocations are not counted: for test infrastructure
// that runs on a counted thread (a log capture recording what the code under test logs).
// Nestable. Plain-C hooks of the same, for code that cannot depend on this library (it finds
// them as weak symbols): addons_alloc_failure_uncounted_enter() and _leave().
class UncountedAllocations {
public:
    UncountedAllocations();
    ~UncountedAllocations();
    UncountedAllocations(const UncountedAllocations&) = delete;
    UncountedAllocations& operator=(const UncountedAllocations&) = delete;
};

// Arms on construction, disarms on destruction.
class ScopedAllocFailure {
public:
    explicit ScopedAllocFailure(std::size_t nth, Scope scope = Scope::ThisThread) {
        alloc_failure_arm(nth, scope);
    }
    ~ScopedAllocFailure() { alloc_failure_disarm(); }
    ScopedAllocFailure(const ScopedAllocFailure&) = delete;
    ScopedAllocFailure& operator=(const ScopedAllocFailure&) = delete;
};

// Runs path(N) for N = 1, 2, ... with the Nth counted allocation failing, until a run completes
// without hitting the failure; after each run, with the injector disarmed, check(N, hit) is
// called. Returns the N of that last, clean run (the path then makes N - 1 counted allocations),
// or 0 when every run up to limit hit its failure.
std::size_t sweep_alloc_failures(const std::function<void(std::size_t n)>& path,
                                 const std::function<void(std::size_t n, bool hit)>& check,
                                 std::size_t limit = 100000, Scope scope = Scope::ThisThread);

// Under LeakSanitizer: checks now for blocks that nothing points to any more, reports them, and
// returns whether there were any (the process goes on). Without it: false.
bool alloc_failure_leaks_found();

}  // namespace addons::testing
