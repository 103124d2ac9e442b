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

# Tests that gtest_discover_tests finds cannot get the environment through its PROPERTIES: it
# hands every list element on as a value of its own, so only ASAN_OPTIONS would arrive (and the
# properties after it pair up wrongly). Those tests are known only when ctest runs, so a file
# included after the discovery's own sets the environment on each test of the discovered list
# (the default TEST_LIST, <target>_TESTS).
function(_addons_discovered_environment directory target)
  get_property(binary DIRECTORY ${directory} PROPERTY BINARY_DIR)
  get_property(includes DIRECTORY ${directory} PROPERTY TEST_INCLUDE_FILES)
  set(file ${binary}/${target}_sanitizer_environment.cmake)
  if(file IN_LIST includes)
    return()
  endif()
  file(WRITE ${file}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${ADDONS_SANITIZER_TEST_ENV}]==])\n"
       "endforeach()\n")
  set_property(DIRECTORY ${directory} APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# addons_discovered_tests_environment(<target>): the same at once for one target, called after
# its gtest_discover_tests. (addons_complete_test_environment does it for every such target.)
function(addons_discovered_tests_environment target)
  _addons_discovered_environment(${CMAKE_CURRENT_SOURCE_DIR} ${target})
endfunction()

function(_addons_environment_below directory)
  get_property(includes DIRECTORY ${directory} PROPERTY TEST_INCLUDE_FILES)
  foreach(include ${includes})
    # gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) includes <binary dir>/<target>[N]_include.cmake
    if(include MATCHES "/([^/]+)\\[[0-9]+\\]_include\\.cmake$")
      _addons_discovered_environment(${directory} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    _addons_environment_below(${subdirectory})
  endforeach()
endfunction()

# addons_complete_test_environment(): called once, after every folder has added its tests. Gives
# every discovered test the environment, and adds a test that fails when any test of the build
# lacks it.
function(addons_complete_test_environment)
  _addons_environment_below(${CMAKE_SOURCE_DIR})
  add_test(NAME sanitizers.every_test_has_the_environment
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckTestEnvironment.cmake)
  set_tests_properties(sanitizers.every_test_has_the_environment PROPERTIES
                       ENVIRONMENT "${ADDONS_SANITIZER_TEST_ENV}")
endfunction()
