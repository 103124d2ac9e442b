# ADDONS_SANITIZE=address,undefined or thread instruments every target of the build.
if(ADDONS_SANITIZE)
  add_compile_options(-fsanitize=${ADDONS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${ADDONS_SANITIZE})
endif()

# Tests that run under a preloaded interposer (umockdev-wrapper, the HCI stand-in) need the
# sanitizer runtime to tolerate not being first in the library list.
set(ADDONS_SANITIZER_TEST_ENV
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
