#include "ril_channel.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "dovrril.h"
#include "dovrril_log.h"
#include "unique_fd.h"

namespace addons::dovrril {

int ril_open(int* fd) {
    log_debug("%s", "ril_open");
    log_debug("%s: open at channel path =%s", "openATChannel", kModemDevice);

    // A library must not hand its descriptor to the host's child processes, nor make the modem
    // the controlling terminal of a host that happens to be a session leader.
    unique_fd device(::open(kModemDevice, O_RDWR | O_NOCTTY | O_CLOEXEC));
    *fd = device.get();
    if (!device) {
        log_error("Unable to open %s: %s", kModemDevice, std::strerror(errno));
    } else if (int started = at_open(device.release(), nullptr); started < 0) {
        // The channel owns the descriptor even when its reader could not be started;
        // closing the channel releases it.
        ril_close(*fd);
        // at_open reports -1, not an errno value (the cause went to standard error after
        // "pthread_create"), so this is the system's text for -1 itself: "Unknown error -1".
        // Negating it would name EPERM, which did not happen.
        log_error("at_open() failed: %s", std::strerror(started));
    } else {
        log_debug("%s: *pfd =%d", "ril_open", *fd);
        return 0;
    }
    log_error("Open AT Channel Error!");
    return 2;
}

int ril_close(int fd) {
    log_debug("%s: mfd=%d", "ril_close", fd);
    at_close();
    return 0;
}

}  // namespace addons::dovrril
