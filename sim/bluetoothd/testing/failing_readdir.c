/* Preloaded into bluetoothd-sim by a test: every directory opens, but listing one fails part-way
 * with EIO, as a 32-bit readdir without 64-bit inode numbers fails with EOVERFLOW. Both names are
 * defined, for programs built with and without 64-bit file offsets. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stddef.h>

__attribute__((visibility("default"))) struct dirent* readdir(DIR* dir) {
    (void)dir;
    errno = EIO;
    return NULL;
}

__attribute__((visibility("default"))) struct dirent64* readdir64(DIR* dir) {
    (void)dir;
    errno = EIO;
    return NULL;
}
