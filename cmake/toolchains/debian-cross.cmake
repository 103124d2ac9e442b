# A cross build on Debian's multiarch layout: the target's libraries and their pkg-config files
# live beside the native ones under /usr/lib/<multiarch>, so the root stays "/" and only the
# compilers and the pkg-config search path change. Included by one file per target, which sets
# ADDONS_CROSS_MULTIARCH (the GNU triplet) and ADDONS_CROSS_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ADDONS_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ADDONS_CROSS_MULTIARCH})
set(CMAKE_C_COMPILER ${ADDONS_CROSS_MULTIARCH}-gcc)
set(CMAKE_CXX_COMPILER ${ADDONS_CROSS_MULTIARCH}-g++)

# Programs (javac, dbus-daemon, umockdev-wrapper) are the build machine's; libraries, headers
# and packages are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the target's files, plus the folder of packages that cannot be installed
# beside their native twins and were unpacked for this build (ADDONS_CROSS_EXTRA_PKGCONFIG, set
# by tools/cross).
# (The toolchain file is read again for every try_compile, which must see the same setting.)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ADDONS_CROSS_EXTRA_PKGCONFIG)
set(_pc_dirs /usr/lib/${ADDONS_CROSS_MULTIARCH}/pkgconfig /usr/share/pkgconfig)
if(ADDONS_CROSS_EXTRA_PKGCONFIG)
  list(PREPEND _pc_dirs ${ADDONS_CROSS_EXTRA_PKGCONFIG})
endif()
list(JOIN _pc_dirs ":" _pc_path)
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_path}")
unset(ENV{PKG_CONFIG_PATH})
