#pragma once
// Opening and closing the AT channel on the modem device, once per service call.
namespace addons::dovrril {

inline constexpr char kModemDevice[] = "/dev/mux_qsc3";

// Opens the modem device and starts the AT channel on it, with no unsolicited handler. Stores the
// device descriptor into *fd (the failed open's -1 when the device cannot be opened); the channel
// owns that descriptor from then on. Returns 0, or 2 when the device cannot be opened or the
// channel cannot be started; a failure leaves nothing open.
int ril_open(int* fd);

// Closes the channel, and with it the descriptor that ril_open stored (once only). Returns 0.
int ril_close(int fd);

}  // namespace addons::dovrril
