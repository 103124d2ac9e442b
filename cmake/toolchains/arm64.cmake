# 64-bit ARM (Debian arm64). Used by tools/cross arm64.
set(ADDONS_CROSS_MULTIARCH aarch64-linux-gnu)
set(ADDONS_CROSS_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
