# The phone's architecture: 32-bit ARM, hard float (Debian armhf). Used by tools/cross armhf.
set(ADDONS_CROSS_MULTIARCH arm-linux-gnueabihf)
set(ADDONS_CROSS_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
