# cmake -DBUILD_DIR=<build> -DWORK=<folder> -P CheckInstall.cmake
#   Installs the build under WORK/prefix and checks what a platform engineer gets: every
#   deliverable where it belongs, no path of the build folder in any installed file, and a small C
#   caller of each library built and run against the installation alone, once through its
#   pkg-config file and once through the CMake package.
cmake_minimum_required(VERSION 3.25)

# The build's version, compiler, pkg-config, library folder and the callers' sources.
include(${BUILD_DIR}/install-check-settings.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(libraries dovrril ostreljni ravelin kelvar)
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(expected
  bin/agent
  ${LIBDIR}/bluetooth/plugins/vexa.so
  ${LIBDIR}/bluetooth/plugins/certification.so
  ${LIBDIR}/cmake/phone_addons/phone_addonsConfig.cmake
  ${LIBDIR}/cmake/phone_addons/phone_addonsConfigVersion.cmake
  include/phone_addons/atchannel.h
  include/phone_addons/at_tok.h
  share/java/ostrel-interface.jar
  share/dbus-1/system.d/org.bluez.vexa.conf
  share/dbus-1/system.d/org.bluez.Cert.conf)
foreach(library ${libraries})
  list(APPEND expected ${LIBDIR}/lib${library}.so ${LIBDIR}/pkgconfig/${library}.pc
       include/phone_addons/${library}.h)
endforeach()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
  string(REPLACE ";" "\n  " installed "${installed}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()

execute_process(COMMAND grep -rl --fixed-strings ${BUILD_DIR} ${prefix}
                OUTPUT_VARIABLE leaking RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "installed files that name the build folder ${BUILD_DIR}:\n${leaking}")
endif()

function(run_caller program library)
  set(arguments "")
  if(library STREQUAL "ravelin")
    get_filename_component(folder ${program} DIRECTORY)
    set(arguments ${folder}/cells.db)
  endif()
  run(${program} ${arguments})
  if(NOT output MATCHES "^${library} caller: ")
    message(FATAL_ERROR "${program} printed: ${output}")
  endif()
endfunction()

# Through pkg-config, as a hand-written build would.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
foreach(library ${libraries})
  run(${PKG_CONFIG} --modversion ${library})
  string(STRIP "${output}" version)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "${library}.pc says version ${version}, not ${VERSION}")
  endif()
  run(${PKG_CONFIG} --cflags --libs ${library})
  separate_arguments(flags UNIX_COMMAND "${output}")
  run(${PKG_CONFIG} --variable=libdir ${library})
  string(STRIP "${output}" libdir)
  set(program ${WORK}/pkg-config/${library}_caller)
  file(MAKE_DIRECTORY ${WORK}/pkg-config)
  run(${CC} -Wall -Wextra -Werror ${CALLERS}/${library}_caller.c ${flags} -Wl,-rpath,${libdir}
      -o ${program})
  run_caller(${program} ${library})
endforeach()

# Through find_package.
run(${CMAKE_COMMAND} -S ${CALLERS} -B ${WORK}/find-package -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/find-package)
foreach(library ${libraries})
  run_caller(${WORK}/find-package/${library}_caller ${library})
endforeach()
