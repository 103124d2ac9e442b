# What `cmake --install` puts where, for native callers and for the phone's system image:
#   lib/lib<name>.so                 the four libraries, under the unversioned names the phone loads
#   lib/bluetooth/plugins/           vexa.so and certification.so, where the daemon loads plug-ins
#   bin/agent                        the pairing agent
#   include/phone_addons/            each library's public header and the AT channel headers
#   lib/pkgconfig/<name>.pc          one pkg-config file per library
#   lib/cmake/phone_addons/          the CMake package: find_package(phone_addons COMPONENTS ...)
#   share/java/ostrel-interface.jar  the Java class that declares libostreljni's natives
#   share/dbus-1/system.d/           the plug-ins' bus policies
# Every file refers to the others relative to where it is installed, never to the build tree, so
# that the tree may be installed under any prefix (or staged with DESTDIR) and moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ADDONS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/phone_addons)
set(ADDONS_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/bluetooth/plugins)
set(ADDONS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/phone_addons)
set(ADDONS_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ADDONS_INSTALL_DBUSDIR ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
set(ADDONS_INSTALL_JAVADIR ${CMAKE_INSTALL_DATADIR}/java)

# On a desktop Android's liblog sits outside the loader's path (Dependencies.cmake); the installed
# files keep finding it there. On the phone the system provides it.
if(ANDROID_LOG_LIBRARY AND NOT ANDROID)
  get_filename_component(_liblog_dir ${ANDROID_LOG_LIBRARY} DIRECTORY)
  set(CMAKE_INSTALL_RPATH ${_liblog_dir})
endif()

# Debug information names the build folder it was compiled in; the installed files must not.
add_compile_options("-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.")

# The path from an installed folder back up to the prefix ("../.."), for files that find the rest
# of the installation from where they are.
function(_addons_path_to_prefix var dir)
  if(IS_ABSOLUTE "${dir}")
    message(FATAL_ERROR "install folders must be relative to the prefix: ${dir}")
  endif()
  file(RELATIVE_PATH up /prefix/${dir} /prefix)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(${var} "${up}" PARENT_SCOPE)
endfunction()

# addons_install_library(<target> HEADERS <file>... DESCRIPTION <text> [CFLAGS <flag>...])
#   Installs the shared library, its headers (with the AT channel headers it includes), its
#   pkg-config file <name>.pc (the target's name), and enters it into the CMake package as
#   phone_addons::<name>. CFLAGS are further compile flags a caller needs (-I of an outside include
#   folder, which the package gives its target too).
function(addons_install_library target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "HEADERS;CFLAGS" ${ARGN})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${ARG_HEADERS} DESTINATION ${ADDONS_INSTALL_INCLUDEDIR})

  _addons_path_to_prefix(up ${ADDONS_INSTALL_PKGCONFIGDIR})
  list(JOIN ARG_CFLAGS " " extra_cflags)
  set(pc ${CMAKE_BINARY_DIR}/pkgconfig/${target}.pc)
  file(WRITE ${pc}
    "prefix=\${pcfiledir}/${up}\n"
    "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
    "includedir=\${prefix}/${ADDONS_INSTALL_INCLUDEDIR}\n"
    "\n"
    "Name: lib${target}\n"
    "Description: ${ARG_DESCRIPTION}\n"
    "Version: ${PROJECT_VERSION}\n"
    "Cflags: -I\${includedir} ${extra_cflags}\n"
    "Libs: -L\${libdir} -l${target}\n")
  install(FILES ${pc} DESTINATION ${ADDONS_INSTALL_PKGCONFIGDIR})

  string(CONCAT imported
    "if(NOT TARGET phone_addons::${target})\n"
    "  add_library(phone_addons::${target} SHARED IMPORTED)\n"
    "  set_target_properties(phone_addons::${target} PROPERTIES\n"
    "    IMPORTED_LOCATION \"\${_phone_addons_prefix}/${CMAKE_INSTALL_LIBDIR}/lib${target}.so\"\n"
    "    INTERFACE_INCLUDE_DIRECTORIES \"\${_phone_addons_prefix}/${ADDONS_INSTALL_INCLUDEDIR}\")\n")
  foreach(flag ${ARG_CFLAGS})
    if(flag MATCHES "^-I(.*)")
      string(APPEND imported "  set_property(TARGET phone_addons::${target} APPEND PROPERTY "
                             "INTERFACE_INCLUDE_DIRECTORIES \"${CMAKE_MATCH_1}\")\n")
    endif()
  endforeach()
  string(APPEND imported "endif()\n")
  set_property(GLOBAL APPEND_STRING PROPERTY ADDONS_PACKAGE_TARGETS "${imported}")
  set_property(GLOBAL APPEND PROPERTY ADDONS_INSTALLED_LIBRARIES ${target})
endfunction()

# addons_install_package(): once, after every folder: the CMake package of the libraries installed.
function(addons_install_package)
  get_property(libraries GLOBAL PROPERTY ADDONS_INSTALLED_LIBRARIES)
  _addons_path_to_prefix(up ${ADDONS_INSTALL_CMAKEDIR})
  set(dir ${CMAKE_BINARY_DIR}/cmake-package)
  get_property(targets GLOBAL PROPERTY ADDONS_PACKAGE_TARGETS)
  file(WRITE ${dir}/phone_addonsConfig.cmake
    "# The phone add-ons' libraries ${PROJECT_VERSION}: phone_addons::<name> for "
    "${libraries}.\n"
    "#   find_package(phone_addons ${PROJECT_VERSION} REQUIRED COMPONENTS dovrril)\n"
    "get_filename_component(_phone_addons_prefix \"\${CMAKE_CURRENT_LIST_DIR}/${up}\" ABSOLUTE)\n"
    "set(phone_addons_VERSION ${PROJECT_VERSION})\n"
    "set(_phone_addons_libraries ${libraries})\n"
    "${targets}"
    "foreach(_component \${phone_addons_FIND_COMPONENTS})\n"
    "  if(_component IN_LIST _phone_addons_libraries)\n"
    "    set(phone_addons_\${_component}_FOUND TRUE)\n"
    "  else()\n"
    "    set(phone_addons_\${_component}_FOUND FALSE)\n"
    "    if(phone_addons_FIND_REQUIRED_\${_component})\n"
    "      set(phone_addons_FOUND FALSE)\n"
    "      set(phone_addons_NOT_FOUND_MESSAGE \"no library \${_component} in phone_addons\")\n"
    "    endif()\n"
    "  endif()\n"
    "endforeach()\n"
    "unset(_phone_addons_prefix)\n")
  write_basic_package_version_file(${dir}/phone_addonsConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${dir}/phone_addonsConfig.cmake ${dir}/phone_addonsConfigVersion.cmake
          DESTINATION ${ADDONS_INSTALL_CMAKEDIR})
endfunction()

# The installation as a caller sees it (CheckInstall.cmake, also run by tools/test on the build
# without tests), with what it needs to know of this build. Its callers are plain builds: not
# with a sanitizer build's libraries, which need the sanitizer's runtime. It expects every
# deliverable, so only a build of all folders has it.
file(WRITE ${CMAKE_BINARY_DIR}/install-check-settings.cmake
  "set(VERSION \"${PROJECT_VERSION}\")\n"
  "set(CC \"${CMAKE_C_COMPILER}\")\n"
  "set(PKG_CONFIG \"${PKG_CONFIG_EXECUTABLE}\")\n"
  "set(LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")\n"
  "set(CALLERS \"${CMAKE_CURRENT_LIST_DIR}/installed_callers\")\n")
if(BUILD_TESTING AND NOT ADDONS_SANITIZE AND ADDONS_COMPONENTS STREQUAL "all")
  add_test(NAME install.callers_build_against_the_installation
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/install-check
                   -P ${CMAKE_CURRENT_LIST_DIR}/CheckInstall.cmake)
  set_tests_properties(install.callers_build_against_the_installation PROPERTIES LABELS no-sanitizer)
endif()
