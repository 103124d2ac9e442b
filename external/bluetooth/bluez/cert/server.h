/*
 * The server half of the certification plug-in: the control interface "org.bluez.Cert" on "/",
 * the adapter driver that keeps one record per adapter, the three test databases and the read
 * callbacks some of their attributes carry. The descriptor (main) calls init and exit.
 */
#ifndef EXTERNAL_BLUETOOTH_BLUEZ_CERT_SERVER_H
#define EXTERNAL_BLUETOOTH_BLUEZ_CERT_SERVER_H

#include "btd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "gatt-cert-server": probe keeps a record of the adapter, remove forgets it. */
BTD_EXPORT extern struct btd_adapter_driver cert_server_driver;

/* Publishes "org.bluez.Cert" on "/" and registers cert_server_driver: 0; -5 when the system bus
 * cannot be reached; -1 when the interface cannot be registered (then no driver either). */
BTD_EXPORT int cert_server_init(void);
/* Unregisters cert_server_driver. The interface stays until the daemon ends. */
BTD_EXPORT void cert_server_exit(void);

/* Read callbacks of the test databases; each returns 0 or an ATT error code. */
/* Callback data 0: the attribute may be read over BR/EDR only; any other: over LE only. */
BTD_EXPORT uint8_t service_brle_read_cb(struct attribute* attribute, gpointer user_data,
                                        struct btd_device* device);
/* Readable only on links of high security (level 3). */
BTD_EXPORT uint8_t check_authenticated_cb(struct attribute* attribute, gpointer user_data,
                                          struct btd_device* device);

#ifdef __cplusplus
}
#endif

#endif /* EXTERNAL_BLUETOOTH_BLUEZ_CERT_SERVER_H */
