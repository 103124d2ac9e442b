# addons_plugin_fuzz_target(<name> SOURCES <src>... CORPUS <dir> PLUGIN <plug-in target>
#                           DEFINE <macro> [LABELS <label>...])
#   A fuzz target (cmake/Fuzz.cmake) whose executables host the daemon stand-in
#   (addons_bluetoothd_host) with the built plug-in, through plugin_fuzz_host.h and the world of
#   gatt_fuzz_world.h. <macro> names the plug-in's folder in the sources; the sources define
#   addons::plugin_fuzz::kFuzzTarget (fuzz_check.h). The stand-in (sim/bluetoothd) must be
#   configured first.
include_guard(GLOBAL)

function(addons_plugin_fuzz_target name)
  set(_plugin_fuzz_host_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  cmake_parse_arguments(ARG "" "CORPUS;PLUGIN;DEFINE" "SOURCES;LABELS" ${ARGN})
  addons_fuzz_target(${name}
    SOURCES ${ARG_SOURCES} ${_plugin_fuzz_host_dir}/plugin_fuzz_host.cpp
            ${_plugin_fuzz_host_dir}/gatt_fuzz_world.cpp ${_plugin_fuzz_host_dir}/gatt_oracle.cpp
            ${_plugin_fuzz_host_dir}/fuzz_check.cpp
    CORPUS ${ARG_CORPUS}
    LIBS addons::dbus_fuzzing addons::sim_bus Threads::Threads ${CMAKE_DL_LIBS}
    LABELS ${ARG_LABELS})
  foreach(executable ${name}_replay ${name}_fuzzer)
    if(TARGET ${executable})
      addons_bluetoothd_host(${executable})
      target_include_directories(${executable} PRIVATE ${_plugin_fuzz_host_dir})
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
  set_tests_properties(${name}.replays_its_corpus PROPERTIES TIMEOUT 300)
endfunction()
