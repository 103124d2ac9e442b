/*
 * The Bluetooth daemon's plug-in interface, as the GATT plug-ins see it.
 *
 * Plug-ins are shared objects that the daemon loads with dlopen. Each exports one descriptor,
 * `bluetooth_plugin_desc`, and leaves every function below undefined: they resolve against the
 * process that loads the plug-in (the daemon exports them). The adapter and device objects are
 * the daemon's and opaque here. Every entry point a plug-in offers (init, exit, driver probe and
 * remove, D-Bus method handlers, attribute and queue callbacks) runs on the daemon's main loop.
 *
 * The layouts below are an ABI: plug-ins built against this header must load into any host that
 * keeps them. Do not reorder or resize members.
 */
#ifndef EXTERNAL_BLUETOOTH_BLUEZ_BTD_PLUGIN_H
#define EXTERNAL_BLUETOOTH_BLUEZ_BTD_PLUGIN_H

#include <bluetooth/bluetooth.h>
#include <dbus/dbus.h>
#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the symbols a plug-in exports (everything else stays hidden). */
#define BTD_EXPORT __attribute__((visibility("default")))

/* ---- UUIDs --------------------------------------------------------------------------------- */

typedef enum {
    BT_UUID_UNSPEC = 0,
    BT_UUID16 = 16,
    BT_UUID32 = 32,
    BT_UUID128 = 128,
} bt_uuid_type_t;

/* A 128-bit value is kept least significant byte first, the order ATT uses on the air. */
typedef struct {
    bt_uuid_type_t type;
    union {
        uint16_t u16;
        uint32_t u32;
        uint128_t u128;
    } value;
} bt_uuid_t;

/* ---- Plug-ins and adapter drivers ---------------------------------------------------------- */

struct btd_plugin_record {
    const char* name;
    unsigned int flags;
};

struct bluetooth_plugin_desc {
    const char* name;
    const char* version; /* must equal the daemon's version */
    int priority;
    int (*init)(void); /* 0: loaded; negative: the daemon drops the plug-in */
    void (*exit)(void);
    struct btd_plugin_record* first;
    struct btd_plugin_record* second;
};

struct btd_adapter;
struct btd_device;

struct btd_adapter_driver {
    const char* name;
    int (*probe)(struct btd_adapter* adapter); /* 0 or a negative error */
    void (*remove)(struct btd_adapter* adapter);
};

/* The daemon's options; plug-ins read only the attribute-server switch. */
struct main_opts {
    gboolean attrib_server;
};
extern struct main_opts main_opts;

int btd_register_adapter_driver(struct btd_adapter_driver* driver);
void btd_unregister_adapter_driver(struct btd_adapter_driver* driver);

/* ---- Adapters and devices ------------------------------------------------------------------ */

typedef void (*btd_tx_power_cb)(uint8_t status, struct btd_device* device, int8_t level,
                                gpointer user_data);

const char* adapter_get_path(struct btd_adapter* adapter);
struct btd_device* adapter_get_device_by_path(struct btd_adapter* adapter, const char* path);
int adapter_read_tx_power(struct btd_adapter* adapter, struct btd_device* device, uint8_t type,
                          btd_tx_power_cb callback, gpointer user_data);

/* Address types reported by device_get_address. */
#define BTD_ADDR_BREDR 0x00
#define BTD_ADDR_LE_PUBLIC 0x01
#define BTD_ADDR_LE_RANDOM 0x02

/* Link security levels, for device_is_seclevel_sufficient. */
#define BTD_SECURITY_LOW 1
#define BTD_SECURITY_MEDIUM 2
#define BTD_SECURITY_HIGH 3

const char* device_get_path(struct btd_device* device);
void device_get_address(struct btd_device* device, bdaddr_t* address, uint8_t* type);
gboolean device_is_bredr(struct btd_device* device);
gboolean device_is_seclevel_sufficient(struct btd_device* device, int level);

/* ---- The attribute database ---------------------------------------------------------------- */

/* Access requirements of an attribute. */
#define ATT_NONE 0
#define ATT_AUTHENTICATION 1
#define ATT_AUTHORIZATION 2
#define ATT_NOT_PERMITTED 3

/* ATT error codes a callback may return (0 lets the access go ahead). */
#define ATT_ECODE_READ_NOT_PERM 0x02
#define ATT_ECODE_WRITE_NOT_PERM 0x03
#define ATT_ECODE_AUTHENTICATION 0x05
#define ATT_ECODE_INVALID_OFFSET 0x07
#define ATT_ECODE_AUTHORIZATION 0x08
#define ATT_ECODE_ATTR_NOT_FOUND 0x0A
#define ATT_ECODE_IO 0x80 /* the first application error code */

struct attribute;
typedef uint8_t (*btd_attribute_cb)(struct attribute* attribute, gpointer user_data,
                                    struct btd_device* device);

/* Owned by the daemon. A read callback runs before the value is served, a write callback after
 * the written value was stored. */
struct attribute {
    uint16_t handle;
    bt_uuid_t uuid;
    int read_reqs;
    int write_reqs;
    btd_attribute_cb read_cb;
    btd_attribute_cb write_cb;
    gpointer cb_user_data;
    int len;
    uint8_t* data;
};

/* The value is copied. Null when the handle is taken or invalid. */
struct attribute* attrib_db_add(struct btd_adapter* adapter, uint16_t handle, bt_uuid_t* uuid,
                                int read_reqs, int write_reqs, const uint8_t* value, int len);
/* A null uuid keeps the type; a null attribute pointer asks for no record. 0 on success. */
int attrib_db_update(struct btd_adapter* adapter, uint16_t handle, bt_uuid_t* uuid,
                     const uint8_t* value, int len, struct attribute** attribute);
int attrib_db_del(struct btd_adapter* adapter, uint16_t handle);
/* The first handle of a free run of `nitems` handles for a service of that type; 0 if none. */
uint16_t attrib_db_find_avail(struct btd_adapter* adapter, bt_uuid_t* service, uint16_t nitems);
void attrib_invalidate_attributes(struct btd_adapter* adapter);
/* An SDP record for the primary service at `handle`; 0 when none could be made. */
uint32_t attrib_create_sdp(struct btd_adapter* adapter, uint16_t handle, const char* name);
void attrib_free_sdp(uint32_t sdp_handle);

/* ---- Notifications and indications --------------------------------------------------------- */

/* FF:FF:FF:FF:FF:FF: every connected peer. */
#define BTD_ANY_PEER_ADDRESS "FF:FF:FF:FF:FF:FF"

typedef void (*btd_indication_cb)(uint8_t status, gpointer unused, struct btd_device* device,
                                  gpointer user_data);

/* Both return how many peers the value was queued for. */
int queue_notification(struct btd_adapter* adapter, const bdaddr_t* address, uint16_t handle,
                       uint16_t ccc_handle, const uint8_t* value, int len);
int queue_indication(struct btd_adapter* adapter, const bdaddr_t* address, uint16_t handle,
                     uint16_t ccc_handle, const uint8_t* value, int len, btd_indication_cb callback,
                     gpointer user_data);

/* ---- The GATT server ----------------------------------------------------------------------- */

void btd_adapter_gatt_server_stop(struct btd_adapter* adapter);
/* empty: TRUE starts with no attributes at all, FALSE with the daemon's normal database. */
int btd_adapter_gatt_server_start(struct btd_adapter* adapter, gboolean empty);

/* ---- D-Bus helpers ------------------------------------------------------------------------- */

DBusMessage* btd_error_invalid_args(DBusMessage* message);
DBusMessage* btd_error_not_ready(DBusMessage* message);
DBusMessage* btd_error_already_exists(DBusMessage* message);
DBusMessage* btd_error_failed(DBusMessage* message, const char* text);

typedef DBusMessage* (*GDBusMethodFunction)(DBusConnection* connection, DBusMessage* message,
                                            void* user_data);
typedef gboolean (*GDBusSignalFunction)(DBusConnection* connection, DBusMessage* message,
                                        void* user_data);
typedef void (*GDBusDestroyFunction)(void* user_data);

/* Each table ends with an all-zero entry. A handler's return value is the reply. */
typedef struct {
    const char* name;
    const char* signature;
    const char* reply;
    GDBusMethodFunction function;
    int flags;
    unsigned int privilege;
} GDBusMethodTable;

typedef struct {
    const char* name;
    const char* signature;
    int flags;
} GDBusSignalTable;

gboolean g_dbus_register_interface(DBusConnection* connection, const char* path, const char* name,
                                   const GDBusMethodTable* methods, const GDBusSignalTable* signals,
                                   const void* properties, void* user_data,
                                   GDBusDestroyFunction destroy);
gboolean g_dbus_unregister_interface(DBusConnection* connection, const char* path,
                                     const char* name);
/* The arguments are (type, pointer to value) pairs ended by DBUS_TYPE_INVALID. */
gboolean g_dbus_emit_signal(DBusConnection* connection, const char* path, const char* interface,
                            const char* name, int type, ...);
guint g_dbus_add_signal_watch(DBusConnection* connection, const char* sender, const char* path,
                              const char* interface, const char* member,
                              GDBusSignalFunction function, void* user_data,
                              GDBusDestroyFunction destroy);
gboolean g_dbus_remove_watch(DBusConnection* connection, guint id);

/* ---- Logging ------------------------------------------------------------------------------- */

void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif /* EXTERNAL_BLUETOOTH_BLUEZ_BTD_PLUGIN_H */
