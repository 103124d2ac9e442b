/*
 * The server half of the vexa plug-in: the adapter driver that publishes "org.bluez.vexa" on
 * every adapter, and the functions that register it with the daemon and take it back. The
 * descriptor (main) calls them from init and exit.
 */
#ifndef EXTERNAL_BLUETOOTH_BLUEZ_VEXA_SERVER_H
#define EXTERNAL_BLUETOOTH_BLUEZ_VEXA_SERVER_H

#include "btd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "gatt-vexa": probe publishes the interface on the adapter, remove takes it back. */
BTD_EXPORT extern struct btd_adapter_driver vexa_driver;

/* Registers vexa_driver (every present adapter is probed); always 0. */
BTD_EXPORT int vexa_server_init(void);
/* Unregisters it: every probed adapter is removed from the plug-in. */
BTD_EXPORT void vexa_server_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* EXTERNAL_BLUETOOTH_BLUEZ_VEXA_SERVER_H */
