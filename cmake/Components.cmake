# The folders of the build and what each one needs: the one place that says which stand-ins a
# component's tests run on.
#
# addons_component(<folder> [TEST_KIT] [NEEDS <folder>...] [TESTS_NEED <folder>...])
#   Declares a folder of the project, in the order the folders are added. NEEDS names the folders
#   it is built from; TESTS_NEED the folders its tests use besides (the stand-ins, or another
#   deliverable a test loads beside it). TEST_KIT marks a folder that exists only for the tests
#   (a stand-in, the demonstration's programs): it is left out without BUILD_TESTING.
#
# addons_add_components()
#   Adds the folders ADDONS_COMPONENTS selects ("all", or a list of folders) together with what
#   they need: a selected folder brings its NEEDS, and with BUILD_TESTING its TESTS_NEED, each
#   with what that needs in turn, and configure says which folders came in that way. A folder
#   can therefore rely on everything it declared: its CMakeLists.txt tests TARGETs of them
#   neither to skip tests nor to refuse to configure.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY ADDONS_DECLARED_COMPONENTS "")

function(addons_component folder)
  cmake_parse_arguments(ARG "TEST_KIT" "" "NEEDS;TESTS_NEED" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ADDONS_DECLARED_COMPONENTS ${folder})
  set_property(GLOBAL PROPERTY ADDONS_COMPONENT_NEEDS_${folder} ${ARG_NEEDS})
  set_property(GLOBAL PROPERTY ADDONS_COMPONENT_TESTS_NEED_${folder} ${ARG_TESTS_NEED})
  set_property(GLOBAL PROPERTY ADDONS_COMPONENT_TEST_KIT_${folder} ${ARG_TEST_KIT})
endfunction()

# What <folder> needs, directly: its NEEDS, and its TESTS_NEED when the tests are built.
function(addons_component_needs folder out)
  get_property(needs GLOBAL PROPERTY ADDONS_COMPONENT_NEEDS_${folder})
  if(BUILD_TESTING)
    get_property(tests_need GLOBAL PROPERTY ADDONS_COMPONENT_TESTS_NEED_${folder})
    list(APPEND needs ${tests_need})
  endif()
  set(${out} ${needs} PARENT_SCOPE)
endfunction()

function(addons_add_components)
  get_property(declared GLOBAL PROPERTY ADDONS_DECLARED_COMPONENTS)
  if(ADDONS_COMPONENTS STREQUAL "all")
    set(selected ${declared})
  else()
    set(selected ${ADDONS_COMPONENTS})
  endif()
  foreach(folder ${selected})
    if(NOT folder IN_LIST declared)
      list(JOIN declared " " known)
      message(FATAL_ERROR "ADDONS_COMPONENTS names '${folder}', which is not a folder of the "
                          "build; the folders are: ${known}")
    endif()
  endforeach()

  # The closure of the selection over what each folder needs; `added` says why a folder came in.
  set(wanted ${selected})
  set(pending ${selected})
  set(added "")
  while(pending)
    list(POP_FRONT pending folder)
    addons_component_needs(${folder} needs)
    foreach(need ${needs})
      if(NOT need IN_LIST declared)
        message(FATAL_ERROR "${folder} needs '${need}', which is not a declared folder")
      endif()
      if(NOT need IN_LIST wanted)
        list(APPEND wanted ${need})
        list(APPEND pending ${need})
        list(APPEND added "${need} (for ${folder})")
      endif()
    endforeach()
  endwhile()
  if(added AND NOT ADDONS_COMPONENTS STREQUAL "all")
    list(JOIN added ", " text)
    message(STATUS "ADDONS_COMPONENTS: also building ${text}")
  endif()

  foreach(folder ${declared})
    if(NOT folder IN_LIST wanted)
      continue()
    endif()
    get_property(test_kit GLOBAL PROPERTY ADDONS_COMPONENT_TEST_KIT_${folder})
    if(test_kit AND NOT BUILD_TESTING)
      if(folder IN_LIST selected AND NOT ADDONS_COMPONENTS STREQUAL "all")
        message(STATUS "ADDONS_COMPONENTS: ${folder} is test kit, left out without BUILD_TESTING")
      endif()
      continue()
    endif()
    add_subdirectory(${folder})
  endforeach()
endfunction()
