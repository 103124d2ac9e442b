# addons_fuzz_target(<name> SOURCES <src>... CORPUS <dir> LIBS <lib>... [ENVIRONMENT <var=value>...]
#                    [DEPENDS <target>...] [LABELS <label>...])
#   A fuzz target defines LLVMFuzzerTestOneInput. The normal and sanitizer builds link it with a
#   replay driver and add a test that runs every file of the checked-in corpus through it; with
#   clang and ADDONS_FUZZ=ON a real libFuzzer binary <name>_fuzzer is built as well.
#   ENVIRONMENT is what the target needs to run (a preloaded stand-in, say), for the replay test
#   and for tools/fuzz alike; tools/fuzz reads it, with the binary and the corpus, from
#   <build>/fuzz-targets/<name>; DEPENDS names the targets it needs built for that (the preloaded
#   library, say). LABELS go to the replay test ("threaded" for a target whose code
#   runs threads, so that the ThreadSanitizer run replays it too). Nothing without BUILD_TESTING.
#   A component keeps a target's source as fuzz/NAME_fuzz.cpp and its corpus as fuzz/corpus/NAME/
#   (NAME is the source's, shared by the targets built from it); configuring fails otherwise.
option(ADDONS_FUZZ "Build libFuzzer binaries (clang only)" OFF)
if(ADDONS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ADDONS_FUZZ needs clang: configure with CC=clang CXX=clang++ (tools/fuzz does)")
  endif()
  if(NOT ADDONS_SANITIZE)
    # A sanitizer runtime also provides the coverage callbacks of the code built for fuzzing.
    message(FATAL_ERROR "ADDONS_FUZZ needs ADDONS_SANITIZE (address,undefined; tools/fuzz sets it)")
  endif()
  # Coverage feedback from the code under test, not only from the fuzz targets' own sources.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

function(addons_fuzz_target name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;ENVIRONMENT;DEPENDS;LABELS" ${ARGN})
  # The layout every component keeps: the corpus fuzz/corpus/NAME/ beside the source
  # fuzz/NAME_fuzz.cpp it seeds.
  get_filename_component(_corpus_name ${ARG_CORPUS} NAME)
  if(NOT ARG_CORPUS STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_corpus_name}"
     OR NOT "fuzz/${_corpus_name}_fuzz.cpp" IN_LIST ARG_SOURCES)
    message(FATAL_ERROR "fuzz target ${name}: its corpus belongs in fuzz/corpus/NAME/ of its "
                        "component, beside its source fuzz/NAME_fuzz.cpp (corpus ${ARG_CORPUS})")
  endif()
  add_executable(${name}_replay ${ARG_SOURCES})
  target_link_libraries(${name}_replay PRIVATE addons_fuzz_replay_main ${ARG_LIBS})
  if(ARG_DEPENDS)
    add_dependencies(${name}_replay ${ARG_DEPENDS})
  endif()
  add_test(NAME ${name}.replays_its_corpus COMMAND ${name}_replay ${ARG_CORPUS})
  set(env ${ARG_ENVIRONMENT})
  set_tests_properties(${name}.replays_its_corpus PROPERTIES ENVIRONMENT "${env}")
  if(ARG_LABELS)
    set_tests_properties(${name}.replays_its_corpus PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ADDONS_FUZZ)
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
    if(ARG_DEPENDS)
      add_dependencies(${name}_fuzzer ${ARG_DEPENDS})
    endif()
    set(manifest "binary=$<TARGET_FILE:${name}_fuzzer>\ncorpus=${ARG_CORPUS}\n")
    foreach(var ${env})
      string(APPEND manifest "env=${var}\n")
    endforeach()
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${name} CONTENT "${manifest}")
  endif()
endfunction()
