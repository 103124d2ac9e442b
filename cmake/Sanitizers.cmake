# ADDONS_SANITIZE=address,undefined or thread instruments every target of the build.
if(ADDONS_SANITIZE)
  add_compile_options(-fsanitize=${ADDONS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${ADDONS_SANITIZE})
endif()

# The status a sanitizer report ends a process with (see platform/testing/sanitizer_options.c,
# which holds the options every program of a sanitizer build runs with).
set(ADDONS_SANITIZER_EXIT_CODE 23)
# The names of the runtime's option callbacks that sanitizer_options.c defines, and of those the
# runtimes of this build call (the ones a program of the build must export).
set(ADDONS_SANITIZER_CALLBACKS __asan_default_options __lsan_default_options
    __lsan_default_suppressions __ubsan_default_options __tsan_default_options
    __tsan_default_suppressions)
set(ADDONS_SANITIZER_CALLBACKS_CALLED "")
if(ADDONS_SANITIZE MATCHES "address")
  list(APPEND ADDONS_SANITIZER_CALLBACKS_CALLED __asan_default_options __lsan_default_options
       __lsan_default_suppressions)
endif()
if(ADDONS_SANITIZE MATCHES "undefined")
  list(APPEND ADDONS_SANITIZER_CALLBACKS_CALLED __ubsan_default_options)
endif()
if(ADDONS_SANITIZE MATCHES "thread")
  list(APPEND ADDONS_SANITIZER_CALLBACKS_CALLED __tsan_default_options __tsan_default_suppressions)
endif()

# A suppression file's entries as a C string literal: one entry a line, comments left out.
function(addons_suppressions_literal file out)
  file(STRINGS ${file} lines)
  set(literal "")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(REPLACE "\\" "\\\\" line "${line}")
    string(REPLACE "\"" "\\\"" line "${line}")
    string(APPEND literal "${line}\\n")
  endforeach()
  set(${out} "\"${literal}\"" PARENT_SCOPE)
endfunction()

# addons_sanitizer_options_library(<name>): the OBJECT library of sanitizer_options.c, which
# addons_link_sanitizer_options links into every executable. Sanitizer builds only.
function(addons_sanitizer_options_library name source)
  addons_suppressions_literal(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan.supp lsan)
  addons_suppressions_literal(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tsan.supp tsan)
  add_library(${name} OBJECT ${source})
  target_compile_definitions(${name} PRIVATE
    ADDONS_SANITIZER_EXIT_CODE=${ADDONS_SANITIZER_EXIT_CODE}
    "ADDONS_LSAN_SUPPRESSIONS=${lsan}" "ADDONS_TSAN_SUPPRESSIONS=${tsan}")
  # The runtime calls the callbacks before it is ready to check anything.
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
               ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan.supp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tsan.supp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lsan.supp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tsan.supp)
endfunction()

function(addons_executables_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  set(found "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    addons_executables_below(${subdirectory} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# An executable whose exports a version script limits ("local: *") would hide the callbacks from
# the runtime: in a sanitizer build it links with a copy of its script that names them as well.
function(addons_export_sanitizer_callbacks target)
  get_target_property(options ${target} LINK_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(changed "")
  foreach(option ${options})
    if(option MATCHES "^LINKER:--version-script=(.+)$")
      set(script ${CMAKE_MATCH_1})
      file(READ ${script} text)
      list(JOIN ADDONS_SANITIZER_CALLBACKS ";\n  " names)
      string(REGEX REPLACE "global:" "global:\n  ${names};" text "${text}")
      set(copy ${script}.sanitizer)
      file(WRITE ${copy}.in "${text}")
      configure_file(${copy}.in ${copy} COPYONLY)
      set(option "LINKER:--version-script=${copy}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${copy})
    endif()
    list(APPEND changed "${option}")
  endforeach()
  set_target_properties(${target} PROPERTIES LINK_OPTIONS "${changed}")
endfunction()

# addons_link_sanitizer_options(): called once, after every folder has added its targets.
# In a sanitizer build, links the options (platform/testing/sanitizer_options.c) into every
# executable; in every build, adds the test that fails when an executable of a sanitizer build
# lacks them, or one of a normal build has them.
function(addons_link_sanitizer_options)
  addons_executables_below(${CMAKE_SOURCE_DIR} executables)
  if(ADDONS_SANITIZE)
    foreach(target ${executables})
      target_link_libraries(${target} PRIVATE addons_sanitizer_options)
      addons_export_sanitizer_callbacks(${target})
    endforeach()
    set(expect present)
    set(callbacks ${ADDONS_SANITIZER_CALLBACKS_CALLED})
  else()
    set(expect absent)
    set(callbacks ${ADDONS_SANITIZER_CALLBACKS})
  endif()
  set(lines "")
  foreach(target ${executables})
    string(APPEND lines "$<TARGET_FILE:${target}>\n")
  endforeach()
  set(list ${CMAKE_BINARY_DIR}/sanitizer-callbacks/executables.txt)
  file(GENERATE OUTPUT ${list} CONTENT "${lines}")
  # ctest would split a list into arguments of their own: the names go comma-separated.
  list(JOIN callbacks "," names)
  set(check ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DCALLBACKS=${names})
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckSanitizerOptions.cmake)
  add_test(NAME sanitizers.every_program_has_the_options
           COMMAND ${check} -DEXECUTABLES=${list} -DEXPECT=${expect} -P ${script})
  # The check itself, asked the opposite of this build about one program: it must name it and
  # every callback.
  list(JOIN callbacks " " every)
  if(expect STREQUAL "present")
    set(opposite absent)
    set(complaint "defines ${every} outside a sanitizer build")
  else()
    set(opposite present)
    set(complaint "does not export ${every}")
  endif()
  list(GET executables 0 sample)
  set(sample_list ${CMAKE_BINARY_DIR}/sanitizer-callbacks/sample.txt)
  file(GENERATE OUTPUT ${sample_list} CONTENT "$<TARGET_FILE:${sample}>\n")
  add_test(NAME sanitizers.the_check_names_a_program_that_differs
           COMMAND ${check} -DEXECUTABLES=${sample_list} -DEXPECT=${opposite} -P ${script})
  set_tests_properties(sanitizers.the_check_names_a_program_that_differs PROPERTIES
                       PASS_REGULAR_EXPRESSION "${complaint}")
  # Labelled so that the ThreadSanitizer run, which runs only such tests, checks its build too.
  set_tests_properties(sanitizers.every_program_has_the_options
                       sanitizers.the_check_names_a_program_that_differs PROPERTIES LABELS threaded)
endfunction()
