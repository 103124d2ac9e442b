# addons_fuzz_target(<name> SOURCES <src>... CORPUS <dir> LIBS <lib>...)
#   A fuzz target defines LLVMFuzzerTestOneInput. The normal and sanitizer builds link it with a
#   replay driver and add a test that runs every file of the checked-in corpus through it; with
#   clang and ADDONS_FUZZ=ON a real libFuzzer binary <name>_fuzzer is built as well.
option(ADDONS_FUZZ "Build libFuzzer binaries (clang only)" OFF)
function(addons_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_replay ${ARG_SOURCES})
  target_link_libraries(${name}_replay PRIVATE addons_fuzz_replay_main ${ARG_LIBS})
  add_test(NAME ${name}.replays_its_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  set_tests_properties(${name}.replays_its_corpus PROPERTIES ENVIRONMENT "${ADDONS_SANITIZER_TEST_ENV}")
  if(ADDONS_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
  endif()
endfunction()
