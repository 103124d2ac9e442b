// The allocation functions of a test process, replaced so that one counted allocation can fail.
//
// Each replacement asks should_fail() and then forwards to the next definition in the lookup
// order, found with dlsym(RTLD_NEXT): glibc's allocator, or the sanitizer's under ASan, which
// keeps LeakSanitizer's view of every block. dlsym may allocate while it resolves; those few
// blocks come from a static arena that free() recognises and never returns.
//
// Nothing here may allocate: the state is atomic variables and initial-exec thread-locals.
#include "alloc_failure.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#define ADDONS_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// Atomic access through the compiler's builtins on plain variables rather than std::atomic: the
// out-of-line copies of std::atomic's members that an unoptimised build makes are shared with
// the instrumented code of the program, and may be the instrumented ones, which must not run
// before the sanitizer has started.
template <typename T>
T load(const T& v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T>
void store(T& v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELEASE);
}
template <typename T>
T fetch_add(T& v, T amount) {
    return __atomic_fetch_add(&v, amount, __ATOMIC_ACQ_REL);
}
template <typename T>
T larger(T a, T b) {
    return a < b ? b : a;
}
template <typename T>
T smaller(T a, T b) {
    return a < b ? a : b;
}

// Depth of UncountedAllocations on this thread.
__attribute__((tls_model("initial-exec"))) thread_local int t_uncounted = 0;

// --- What is armed -------------------------------------------------------------------------

bool g_armed = false;
bool g_all_threads = false;
bool g_inherit = false;  // threads started by counted threads are counted too
bool g_hit = false;
std::size_t g_target = 0;
std::size_t g_count = 0;
// A thread counts when its adopted generation is the current one; disarm moves the generation
// on, which ends every adoption at once without touching other threads' variables.
std::size_t g_generation = 1;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t t_adopted_generation = 0;
// Set on the main thread and, through pthread_create below, once a thread runs its start
// routine: Scope::AllThreads leaves out what a sanitizer runtime allocates while it sets a new
// thread up, which it cannot survive failing.
__attribute__((tls_model("initial-exec"))) thread_local bool t_running = false;
__attribute__((constructor)) void main_thread_runs() {
    t_running = true;
}

bool adopted_here() {
    return t_adopted_generation == load(g_generation);
}

bool counted_here() {
    if (!load(g_armed) || t_uncounted > 0) return false;
    return (load(g_all_threads) && t_running) || adopted_here();
}

// Counts one allocation of this thread, if it is counted, and says whether it is the one to fail.
bool should_fail() {
    if (!counted_here()) return false;
    const std::size_t n = fetch_add(g_count, std::size_t{1}) + 1;
    if (n != load(g_target)) return false;
    store(g_hit, true);
    return true;
}

// --- Callers whose allocations are never counted -------------------------------------------

struct AddressRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};
constexpr int kMaxIgnoredRanges = 16;
AddressRange g_ignored[kMaxIgnoredRanges];
int g_ignored_count = 0;

bool ignored_caller(const void* return_address) {
    const int count = load(g_ignored_count);
    const auto at = reinterpret_cast<std::uintptr_t>(return_address);
    for (int i = 0; i < count; ++i) {
        if (at >= g_ignored[i].begin && at < g_ignored[i].end) return true;
    }
    return false;
}

// Not counted while alive, when the allocation function was called from an ignored library.
class CallerCheck {
public:
    explicit CallerCheck(const void* return_address)
        : ignored_(load(g_ignored_count) > 0 && ignored_caller(return_address)) {
        if (ignored_) ++t_uncounted;
    }
    ~CallerCheck() {
        if (ignored_) --t_uncounted;
    }
    CallerCheck(const CallerCheck&) = delete;
    CallerCheck& operator=(const CallerCheck&) = delete;

private:
    bool ignored_;
};

int add_library_range(dl_phdr_info* info, std::size_t, void* name) {
    if (info->dlpi_name == nullptr ||
        std::strstr(info->dlpi_name, static_cast<const char*>(name)) == nullptr) {
        return 0;
    }
    std::uintptr_t begin = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const std::uintptr_t segment = info->dlpi_addr + header.p_vaddr;
        begin = smaller(begin, segment);
        end = larger(end, static_cast<std::uintptr_t>(segment + header.p_memsz));
    }
    const int slot = load(g_ignored_count);
    if (begin < end && slot < kMaxIgnoredRanges) {
        g_ignored[slot] = AddressRange{begin, end};
        store(g_ignored_count, slot + 1);
    }
    return 0;
}

// --- The next definitions ------------------------------------------------------------------

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using AlignedAllocFn = void* (*)(std::size_t, std::size_t);
using ThreadRoutine = void* (*)(void*);
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, ThreadRoutine, void*);

MallocFn g_malloc = nullptr;
CallocFn g_calloc = nullptr;
ReallocFn g_realloc = nullptr;
FreeFn g_free = nullptr;
PosixMemalignFn g_posix_memalign = nullptr;
AlignedAllocFn g_aligned_alloc = nullptr;
AlignedAllocFn g_memalign = nullptr;
PthreadCreateFn g_pthread_create = nullptr;

__attribute__((tls_model("initial-exec"))) thread_local bool t_resolving = false;

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Finds every next definition; allocations dlsym makes meanwhile go to the arena. Two threads
// resolving at once store the same addresses.
void resolve() {
    if (t_resolving) return;
    t_resolving = true;
    const auto malloc_fn = next<MallocFn>("malloc");
    const auto calloc_fn = next<CallocFn>("calloc");
    const auto realloc_fn = next<ReallocFn>("realloc");
    const auto free_fn = next<FreeFn>("free");
    const auto posix_memalign_fn = next<PosixMemalignFn>("posix_memalign");
    const auto aligned_alloc_fn = next<AlignedAllocFn>("aligned_alloc");
    const auto memalign_fn = next<AlignedAllocFn>("memalign");
    const auto pthread_create_fn = next<PthreadCreateFn>("pthread_create");
    store(g_calloc, calloc_fn);
    store(g_realloc, realloc_fn);
    store(g_free, free_fn);
    store(g_posix_memalign, posix_memalign_fn);
    store(g_aligned_alloc, aligned_alloc_fn);
    store(g_memalign, memalign_fn);
    store(g_pthread_create, pthread_create_fn);
    store(g_malloc, malloc_fn);  // last: a set g_malloc means every pointer is set
    t_resolving = false;
}

template <typename Fn>
Fn real(const Fn& fn) {
    Fn f = load(fn);
    if (f == nullptr) {
        resolve();
        f = load(fn);
    }
    return f;
}

// --- The bootstrap arena -------------------------------------------------------------------

constexpr std::size_t kArenaSize = 64 * 1024;
constexpr std::size_t kArenaAlign = 16;
alignas(kArenaAlign) unsigned char g_arena[kArenaSize];
std::size_t g_arena_used = 0;

// Each block is preceded by its size, so that realloc can move it out.
void* arena_alloc(std::size_t size) {
    const std::size_t need = kArenaAlign + (size + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
    const std::size_t at = fetch_add(g_arena_used, need);
    if (at + need > kArenaSize) return nullptr;
    std::memcpy(g_arena + at, &size, sizeof size);
    return g_arena + at + kArenaAlign;
}

bool in_arena(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= g_arena && b < g_arena + kArenaSize;
}

std::size_t arena_block_size(const void* p) {
    std::size_t size;
    std::memcpy(&size, static_cast<const unsigned char*>(p) - kArenaAlign, sizeof size);
    return size;
}

// Whether the allocation function called from `return_address` is to fail now (counting it).
bool should_fail_from(const void* return_address) {
    if (load(g_ignored_count) > 0 && ignored_caller(return_address)) return false;
    return should_fail();
}

// --- Shared by the replacements ------------------------------------------------------------

void* counted_malloc(std::size_t size) {
    const MallocFn f = real(g_malloc);
    if (f == nullptr) return arena_alloc(size);
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(size);
}

void* counted_aligned(std::size_t alignment, std::size_t size) {
    const PosixMemalignFn f = real(g_posix_memalign);
    if (f == nullptr || should_fail()) return nullptr;
    void* p = nullptr;
    return f(&p, larger(alignment, sizeof(void*)), size) == 0 ? p : nullptr;
}

void* new_or_throw(std::size_t size) {
    for (;;) {
        if (void* p = counted_malloc(size == 0 ? 1 : size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* aligned_new_or_throw(std::size_t size, std::size_t alignment) {
    for (;;) {
        if (void* p = counted_aligned(alignment, size == 0 ? 1 : size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

// --- The C allocation functions ------------------------------------------------------------

// Each replacement ends in a tail call of the next definition, so that its caller is the one
// LeakSanitizer sees (and no frame of the injector shows in its reports).
ADDONS_EXPORT void* malloc(std::size_t size) {
    const MallocFn f = real(g_malloc);
    if (f == nullptr) return arena_alloc(size);
    if (should_fail_from(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(size);
}

ADDONS_EXPORT void free(void* p) {
    if (p == nullptr || in_arena(p)) return;
    if (const FreeFn f = real(g_free)) f(p);
}

ADDONS_EXPORT void* calloc(std::size_t count, std::size_t size) {
    const CallocFn f = real(g_calloc);
    if (f == nullptr) {
        // The arena is never reused, so it is still zero.
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return arena_alloc(count * size);
    }
    if (should_fail_from(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(count, size);
}

ADDONS_EXPORT void* realloc(void* p, std::size_t size) {
    if (p != nullptr && in_arena(p)) {
        void* moved = counted_malloc(size);
        if (moved != nullptr) std::memcpy(moved, p, smaller(size, arena_block_size(p)));
        return moved;
    }
    const ReallocFn f = real(g_realloc);
    if (f == nullptr) return p == nullptr ? arena_alloc(size) : nullptr;
    // realloc(p, 0) frees p; failing it would leave the caller holding a block it thinks is gone.
    if (!(p != nullptr && size == 0) && should_fail_from(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(p, size);
}

ADDONS_EXPORT void* reallocarray(void* p, std::size_t count, std::size_t size) {
    CallerCheck caller(__builtin_return_address(0));
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, count * size);
}

ADDONS_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    const PosixMemalignFn f = real(g_posix_memalign);
    if (f == nullptr) return ENOMEM;
    if (should_fail_from(__builtin_return_address(0))) return ENOMEM;
    return f(out, alignment, size);
}

ADDONS_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t size) {
    const AlignedAllocFn f = real(g_aligned_alloc);
    if (f == nullptr || should_fail_from(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(alignment, size);
}

ADDONS_EXPORT void* memalign(std::size_t alignment, std::size_t size) {
    const AlignedAllocFn f = real(g_memalign);
    if (f == nullptr || should_fail_from(__builtin_return_address(0))) {
        errno = ENOMEM;
        return nullptr;
    }
    return f(alignment, size);
}

// Made here rather than forwarded: the sanitizers' own strdup would allocate past malloc.
ADDONS_EXPORT char* strdup(const char* s) {
    CallerCheck caller(__builtin_return_address(0));
    const std::size_t length = std::strlen(s);
    auto* copy = static_cast<char*>(counted_malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, s, length + 1);
    return copy;
}

ADDONS_EXPORT char* strndup(const char* s, std::size_t limit) {
    CallerCheck caller(__builtin_return_address(0));
    const std::size_t length = strnlen(s, limit);
    auto* copy = static_cast<char*>(counted_malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, length);
    copy[length] = '\0';
    return copy;
}

// --- Threads ------------------------------------------------------------------------------

namespace {

struct ThreadStart {
    ThreadRoutine routine;
    void* argument;
    std::size_t inherited_generation;  // the starter's, when the new thread is counted too
};

void* run_thread(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    real(g_free)(p);
    if (start.inherited_generation != 0) t_adopted_generation = start.inherited_generation;
    t_running = true;
    return start.routine(start.argument);
}

}  // namespace

// Wraps the start routine to mark the thread running (see t_running). The wrapper's own block is
// never counted: a failure to start a thread comes from the thread library's allocations.
ADDONS_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                 ThreadRoutine routine, void* argument) {
    const PthreadCreateFn create = real(g_pthread_create);
    const MallocFn allocate = real(g_malloc);
    if (create == nullptr || allocate == nullptr) return EAGAIN;
    auto* start = static_cast<ThreadStart*>(allocate(sizeof(ThreadStart)));
    if (start == nullptr) return EAGAIN;
    const bool inherits = load(g_armed) && load(g_inherit) && adopted_here();
    *start = ThreadStart{routine, argument, inherits ? t_adopted_generation : 0};
    const int error = create(thread, attributes, run_thread, start);
    if (error != 0) real(g_free)(start);
    return error;
}

// --- The global operator new and delete ----------------------------------------------------

#define ADDONS_NEW_EXPORT __attribute__((visibility("default")))

ADDONS_NEW_EXPORT void* operator new(std::size_t size) {
    return new_or_throw(size);
}
ADDONS_NEW_EXPORT void* operator new[](std::size_t size) {
    return new_or_throw(size);
}
ADDONS_NEW_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_malloc(size == 0 ? 1 : size);
}
ADDONS_NEW_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_malloc(size == 0 ? 1 : size);
}
ADDONS_NEW_EXPORT void* operator new(std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, static_cast<std::size_t>(alignment));
}
ADDONS_NEW_EXPORT void* operator new[](std::size_t size, std::align_val_t alignment) {
    return aligned_new_or_throw(size, static_cast<std::size_t>(alignment));
}
ADDONS_NEW_EXPORT void* operator new(std::size_t size, std::align_val_t alignment,
                                     const std::nothrow_t&) noexcept {
    return counted_aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
ADDONS_NEW_EXPORT void* operator new[](std::size_t size, std::align_val_t alignment,
                                       const std::nothrow_t&) noexcept {
    return counted_aligned(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}

ADDONS_NEW_EXPORT void operator delete(void* p) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete(void* p, std::size_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p, std::size_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete(void* p, std::align_val_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    free(p);
}
ADDONS_NEW_EXPORT void operator delete[](void* p, std::align_val_t,
                                         const std::nothrow_t&) noexcept {
    free(p);
}

// --- Uncounted regions, for code that finds these as weak symbols -------------------------

ADDONS_EXPORT void addons_alloc_failure_uncounted_enter() {
    ++t_uncounted;
}
ADDONS_EXPORT void addons_alloc_failure_uncounted_leave() {
    --t_uncounted;
}

// --- The test interface --------------------------------------------------------------------

namespace addons::testing {

void alloc_failure_arm(std::size_t nth, Scope scope) {
    store(g_armed, false);
    store(g_target, nth);
    store(g_count, std::size_t{0});
    store(g_hit, false);
    store(g_all_threads, scope == Scope::AllThreads);
    store(g_inherit, scope == Scope::ThisThreadAndItsThreads);
    t_adopted_generation = load(g_generation);
    store(g_armed, true);
}

void alloc_failure_ignore_callers_in(const char* library) {
    dl_iterate_phdr(add_library_range, const_cast<char*>(library));
}

void alloc_failure_count_all_callers() {
    store(g_ignored_count, 0);
}

void alloc_failure_disarm() {
    store(g_armed, false);
    store(g_all_threads, false);
    store(g_inherit, false);
    fetch_add(g_generation, std::size_t{1});
}

void alloc_failure_adopt_thread() {
    t_adopted_generation = load(g_generation);
}

UncountedAllocations::UncountedAllocations() {
    ++t_uncounted;
}
UncountedAllocations::~UncountedAllocations() {
    --t_uncounted;
}

bool alloc_failure_hit() {
    return load(g_hit);
}

std::size_t alloc_failure_count() {
    return load(g_count);
}

std::size_t sweep_alloc_failures(const std::function<void(std::size_t n)>& path,
                                 const std::function<void(std::size_t n, bool hit)>& check,
                                 std::size_t limit, Scope scope) {
    for (std::size_t n = 1; n <= limit; ++n) {
        bool hit;
        {
            ScopedAllocFailure armed(n, scope);
            path(n);
            hit = alloc_failure_hit();
        }
        check(n, hit);
        if (!hit) return n;
    }
    return 0;
}

bool alloc_failure_leaks_found() {
    if (__lsan_do_recoverable_leak_check == nullptr) return false;
    return __lsan_do_recoverable_leak_check() != 0;
}

}  // namespace addons::testing
