/* The sanitizers' settings, compiled into every program of a sanitizer build
 * (cmake/Sanitizers.cmake links this file into each executable), so that a test, and every program
 * it runs, is checked the same way without anything passed through the environment. A variable of
 * the environment (ASAN_OPTIONS, ...) still adds to these or overrides them, as the runtime reads
 * it after them.
 *
 * - verify_asan_link_order=0: programs under a preloaded interposer (umockdev-wrapper, the HCI
 *   stand-in) need the runtime to tolerate not being first in the library list;
 * - detect_leaks=1: LeakSanitizer checks every instrumented process at its exit, children too;
 * - exitcode: a sanitizer report ends a process with a status of its own
 *   (ADDONS_SANITIZER_EXIT_CODE), so that a test expecting a program to fail with status 1 still
 *   sees a leak or a fault in it (with the default of 1 the two would look alike);
 * - the suppressions (cmake/lsan.supp, cmake/tsan.supp, whose entries the build copies in as
 *   ADDONS_LSAN_SUPPRESSIONS and ADDONS_TSAN_SUPPRESSIONS) name frames of system libraries only,
 *   so that our code in the same process stays checked.
 *
 * The runtime calls these while it starts, before it can check anything: the file is built
 * without instrumentation. They must stay in the program's dynamic symbol table, where the
 * runtime looks them up. */

#define ADDONS_STRINGIFY_VALUE(x) #x
#define ADDONS_STRINGIFY(x) ADDONS_STRINGIFY_VALUE(x)
#define ADDONS_EXIT_CODE "exitcode=" ADDONS_STRINGIFY(ADDONS_SANITIZER_EXIT_CODE)
#define ADDONS_SANITIZER_CALLBACK __attribute__((visibility("default"), used))

ADDONS_SANITIZER_CALLBACK const char* __asan_default_options(void);
ADDONS_SANITIZER_CALLBACK const char* __lsan_default_options(void);
ADDONS_SANITIZER_CALLBACK const char* __lsan_default_suppressions(void);
ADDONS_SANITIZER_CALLBACK const char* __ubsan_default_options(void);
ADDONS_SANITIZER_CALLBACK const char* __tsan_default_options(void);
ADDONS_SANITIZER_CALLBACK const char* __tsan_default_suppressions(void);

const char* __asan_default_options(void) {
    return "verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:" ADDONS_EXIT_CODE;
}

const char* __lsan_default_options(void) {
    return "print_suppressions=0";
}

const char* __lsan_default_suppressions(void) {
    return ADDONS_LSAN_SUPPRESSIONS;
}

const char* __ubsan_default_options(void) {
    return "print_stacktrace=1:halt_on_error=1:" ADDONS_EXIT_CODE;
}

const char* __tsan_default_options(void) {
    return "halt_on_error=1:second_deadlock_stack=1";
}

const char* __tsan_default_suppressions(void) {
    return ADDONS_TSAN_SUPPRESSIONS;
}
