# ADDONS_SANITIZE=address,undefined or thread instruments every target of the build.
if(ADDONS_SANITIZE)
  add_compile_options(-fsanitize=${ADDONS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${ADDONS_SANITIZE})
endif()

# The environment of every test (and, through it, of every program a test runs):
# - verify_asan_link_order=0: tests under a preloaded interposer (umockdev-wrapper, the HCI
#   stand-in) need the runtime to tolerate not being first in the library list;
# - detect_leaks=1: LeakSanitizer checks every instrumented process at its exit, children too;
# - exitcode=23: a sanitizer report ends a process with a status of its own, so that a test
#   expecting a program to fail with status 1 still sees a leak or a fault in it (with the
#   default of 1 the two would look alike);
# - the suppression files name frames of system libraries only (see each file), so that our code
#   in the same process stays checked.
set(ADDONS_SANITIZER_EXIT_CODE 23)
set(ADDONS_SANITIZER_TEST_ENV
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:exitcode=${ADDONS_SANITIZER_EXIT_CODE}"
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=${ADDONS_SANITIZER_EXIT_CODE}"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")

# addons_discovered_tests_environment(<target>)
#   Gives every test that gtest_discover_tests(<target> ...) finds the environment above.
#   gtest_discover_tests cannot carry it in PROPERTIES: it hands every list element on as a value
#   of its own, so only ASAN_OPTIONS would arrive. The tests are known only when ctest runs, so a
#   file included after the discovery's sets it on each test of the discovered list. Call it after
#   gtest_discover_tests, with the default TEST_LIST.
function(addons_discovered_tests_environment target)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sanitizer_environment.cmake)
  file(WRITE ${file}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${ADDONS_SANITIZER_TEST_ENV}]==])\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# addons_check_test_environment(): a test that fails when any test of the build lacks that
# environment. Called once, after every folder has added its tests.
function(addons_check_test_environment)
  add_test(NAME sanitizers.every_test_has_the_environment
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckTestEnvironment.cmake)
  set_tests_properties(sanitizers.every_test_has_the_environment PROPERTIES
                       ENVIRONMENT "${ADDONS_SANITIZER_TEST_ENV}")
endfunction()
