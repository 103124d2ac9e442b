#pragma once
// clang's thread-safety attributes, as macros that vanish on compilers without them (gcc), so
// that a clang build with -Wthread-safety checks at compile time which lock guards which field
// and which functions must be called with it held. The types that carry the attributes on their
// lock and unlock are in annotated_mutex.h; libstdc++'s own mutexes carry none.
//
//   GUARDED_BY(m)       on a field: read and written only with m held
//   PT_GUARDED_BY(m)    on a pointer field: what it points to, likewise
//   REQUIRES(m)         on a function: called with m held (it stays held)
//   EXCLUDES(m)         on a function: called without m (it takes m itself)
//   ACQUIRE(m), RELEASE(m), TRY_ACQUIRE(ok, m): on functions that take or let go of m
//   CAPABILITY("name"), SCOPED_CAPABILITY: on the lock types and their scoped holders
//   NO_THREAD_SAFETY_ANALYSIS: on a function the analysis cannot follow; say why beside it

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define ADDONS_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef ADDONS_THREAD_ANNOTATION
#define ADDONS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) ADDONS_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ADDONS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) ADDONS_THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m) ADDONS_THREAD_ANNOTATION(pt_guarded_by(m))
#define REQUIRES(...) ADDONS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ADDONS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ADDONS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ADDONS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ADDONS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(m) ADDONS_THREAD_ANNOTATION(lock_returned(m))
#define NO_THREAD_SAFETY_ANALYSIS ADDONS_THREAD_ANNOTATION(no_thread_safety_analysis)
