# The plug-ins' fuzz and allocation-failure test kit: the daemon stand-in embedded in the test
# process with the built plug-in (plugin_fuzz_host.h), the world both GATT plug-in fuzz targets
# act on (gatt_fuzz_world.h) with its checks and oracle, and the fixture of the allocation-failure
# sweeps (plugin_alloc_failure_test_fixture.h). Included from ../../CMakeLists.txt once
# addons_bluetoothd_host() exists.
#
# The kit's targets are interface libraries: their sources are compiled into each executable
# that links them, which takes the host's headers from addons_bluetoothd_host().
#   addons::plugin_fuzz_host        FuzzHost and FuzzClient
#   addons::plugin_fuzz_world       GattFuzzWorld, the checks and the oracle, with the host
#   addons::plugin_alloc_failure    the sweeps' fixture, with the host and the injector
set(_plugin_fuzz ${CMAKE_CURRENT_LIST_DIR})

add_library(addons_plugin_fuzz_host INTERFACE)
add_library(addons::plugin_fuzz_host ALIAS addons_plugin_fuzz_host)
target_sources(addons_plugin_fuzz_host INTERFACE ${_plugin_fuzz}/plugin_fuzz_host.cpp)
target_include_directories(addons_plugin_fuzz_host INTERFACE ${_plugin_fuzz})
target_link_libraries(addons_plugin_fuzz_host INTERFACE addons::sim_bus Threads::Threads
                      ${CMAKE_DL_LIBS})

add_library(addons_plugin_fuzz_world INTERFACE)
add_library(addons::plugin_fuzz_world ALIAS addons_plugin_fuzz_world)
target_sources(addons_plugin_fuzz_world INTERFACE ${_plugin_fuzz}/gatt_fuzz_world.cpp
               ${_plugin_fuzz}/gatt_oracle.cpp ${_plugin_fuzz}/fuzz_check.cpp)
target_link_libraries(addons_plugin_fuzz_world INTERFACE addons::plugin_fuzz_host
                      addons::dbus_fuzzing)

add_library(addons_plugin_alloc_failure INTERFACE)
add_library(addons::plugin_alloc_failure ALIAS addons_plugin_alloc_failure)
target_link_libraries(addons_plugin_alloc_failure INTERFACE addons::plugin_fuzz_host
                      addons::alloc_failure GTest::gtest)

# addons_plugin_fuzz_target(<name> SOURCES <src>... CORPUS <dir> PLUGIN <plug-in target>
#                           DEFINE <macro> [LABELS <label>...])
#   A fuzz target (cmake/Fuzz.cmake) whose executables host the daemon stand-in with the built
#   plug-in in the world of gatt_fuzz_world.h. <macro> names the plug-in's folder in the sources;
#   the sources define addons::plugin_fuzz::kFuzzTarget (fuzz_check.h) and run_input()
#   (gatt_fuzz_world.h), which the world's LLVMFuzzerTestOneInput calls.
function(addons_plugin_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS;PLUGIN;DEFINE" "SOURCES;LABELS" ${ARGN})
  addons_fuzz_target(${name}
    SOURCES ${ARG_SOURCES}
    CORPUS ${ARG_CORPUS}
    LIBS addons::plugin_fuzz_world
    LABELS ${ARG_LABELS})
  foreach(executable ${name}_replay ${name}_fuzzer)
    if(TARGET ${executable})
      addons_bluetoothd_host(${executable})
      target_compile_definitions(${executable} PRIVATE
        ${ARG_DEFINE}="$<TARGET_FILE_DIR:${ARG_PLUGIN}>")
      add_dependencies(${executable} ${ARG_PLUGIN})
      # clang links the sanitizer runtime into the executable itself: its exports (malloc, free,
      # operator new and delete, the entry points of the instrumented plug-in and libFuzzer)
      # must stay visible, which the host's version script ("local: *") would take away. The
      # dynamic list of the plug-in interface stays.
      if(ADDONS_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        get_target_property(_options ${executable} LINK_OPTIONS)
        list(FILTER _options EXCLUDE REGEX "--version-script=")
        set_target_properties(${executable} PROPERTIES LINK_OPTIONS "${_options}")
      endif()
    endif()
  endforeach()
  # A bus, a daemon and the plug-in per process: more than the replay of a parser's corpus.
  if(TEST ${name}.replays_its_corpus)
    set_tests_properties(${name}.replays_its_corpus PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# addons_plugin_alloc_failure_test(<executable> TEST <test name> SOURCES <src>...
#                                  PLUGIN <plug-in target> DEFINE <macro>)
#   A test program of allocation-failure sweeps (plugin_alloc_failure_test_fixture.h) on the
#   daemon stand-in of the test process with the built plug-in, whose folder <macro> names.
function(addons_plugin_alloc_failure_test executable)
  cmake_parse_arguments(ARG "" "TEST;PLUGIN;DEFINE" "SOURCES" ${ARGN})
  add_executable(${executable} ${ARG_SOURCES})
  addons_bluetoothd_host(${executable} ALLOC_FAILURE)
  target_link_libraries(${executable} PRIVATE addons::plugin_alloc_failure GTest::gtest_main)
  target_compile_definitions(${executable} PRIVATE
    ${ARG_DEFINE}="$<TARGET_FILE_DIR:${ARG_PLUGIN}>")
  add_dependencies(${executable} ${ARG_PLUGIN})
  add_test(NAME ${ARG_TEST} COMMAND ${executable})
  set_tests_properties(${ARG_TEST} PROPERTIES LABELS alloc-failure TIMEOUT 600)
endfunction()
