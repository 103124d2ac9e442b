# addons_export_only(<target> SYMBOLS <name>...)
#   Limits the dynamic symbol table of a shared library to exactly the given names, through a
#   linker version script (hidden visibility alone leaves inline template code of the C++ library
#   exported), and adds a test that reads the built library back and compares its exports with
#   the list, in both directions.
function(addons_export_only target)
  cmake_parse_arguments(ARG "" "" "SYMBOLS" ${ARGN})
  list(SORT ARG_SYMBOLS)
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}.exports)
  list(JOIN ARG_SYMBOLS ";\n    " body)
  file(WRITE ${map}.in "{\n  global:\n    ${body};\n  local: *;\n};\n")
  configure_file(${map}.in ${map} COPYONLY)
  list(JOIN ARG_SYMBOLS "\n" lines)
  file(WRITE ${list} "${lines}\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_test(NAME ${target}.exports_exactly_its_interface
           COMMAND ${PROJECT_SOURCE_DIR}/tools/check-exports $<TARGET_FILE:${target}> ${list})
endfunction()

# addons_c_header_test(<name> <header> <include dirs>...)
#   Compiles a C translation unit that includes the public header, so that it stays plain C.
#   Nothing without BUILD_TESTING.
function(addons_c_header_test name header)
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${name}_compiles_as_c.c)
  file(WRITE ${src} "#include \"${header}\"\n#include \"${header}\"\nint main(void) { return 0; }\n")
  add_executable(${name}_compiles_as_c ${src})
  target_include_directories(${name}_compiles_as_c PRIVATE ${ARGN})
  target_compile_options(${name}_compiles_as_c PRIVATE -std=c99 -pedantic -Werror)
  add_test(NAME ${name}.header_compiles_as_c COMMAND ${name}_compiles_as_c)
endfunction()
