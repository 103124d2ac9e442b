/*
 * A plug-in for the GATT room's tests: what a GATT plug-in does with the daemon's attribute
 * database, queues and SDP records, driven by the test through "org.bluez.sim.GattTest" at each
 * adapter's path. What its callbacks see is written to the Android log with the tag "GattTest",
 * which the daemon prints.
 *
 * On probe it adds, after the daemon's normal database:
 *   0x0020 primary service 0xA00B
 *   0x0021 characteristic: read, write, notify, indicate; value 0x0022, type 0xB004
 *   0x0022 value "v", read callback gatt_test_read_cb (exported), write callback write_cb
 *          (hidden), callback data the adapter's record
 *   0x0023 client configuration 00 00
 *   0x0024 value needing authentication to read and write, no callbacks
 *   0x0025 value needing authorization to read and write, no callbacks
 *   0x0026 value whose read callback deletes the attribute it runs on
 */
#include <android/log.h>
#include <stdlib.h>

#include "bt_uuid.h"
#include "btd_plugin.h"
#include "test_plugin_kit.h"

#define TAG "GattTest"
#define INTERFACE "org.bluez.sim.GattTest"
#define MAX_ADAPTERS 4

#define SAY(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)

struct record {
    struct test_plugin_record base;
    uint8_t read_status; /* what gatt_test_read_cb returns */
    unsigned reads;
};

static struct record records[MAX_ADAPTERS];

static const char* path_of(struct btd_device* device) {
    const char* path = device_get_path(device);
    return path ? path : "(none)";
}

/* Stores "read <n>" before the value is served. */
BTD_EXPORT uint8_t gatt_test_read_cb(struct attribute* attr, gpointer data,
                                     struct btd_device* device) {
    struct record* record = data;
    char value[32];
    int len = snprintf(value, sizeof value, "read %u", ++record->reads);
    attrib_db_update(record->base.adapter, attr->handle, NULL, (const uint8_t*)value, len, NULL);
    SAY("read 0x%04X by %s, security high %d: status 0x%02X", attr->handle, path_of(device),
        device_is_seclevel_sufficient(device, 3), record->read_status);
    return record->read_status;
}

static uint8_t write_cb(struct attribute* attr, gpointer data, struct btd_device* device) {
    (void)data;
    SAY("write 0x%04X by %s: %.*s", attr->handle, path_of(device), attr->len,
        (const char*)attr->data);
    return attr->len > 0 && attr->data[0] == '!' ? 0x80 : 0;
}

static uint8_t self_deleting_cb(struct attribute* attr, gpointer data, struct btd_device* device) {
    struct record* record = data;
    (void)device;
    uint16_t handle = attr->handle;
    int deleted = attrib_db_del(record->base.adapter, handle);
    /* The record stays readable until this callback returns. */
    SAY("deleted 0x%04X: %d, value still %.*s", attr->handle, deleted, attr->len,
        (const char*)attr->data);
    return 0;
}

static void add(struct btd_adapter* adapter, uint16_t handle, uint16_t type, int read_reqs,
                int write_reqs, const char* value, int len) {
    bt_uuid_t uuid;
    bt_uuid16_create(&uuid, type);
    attrib_db_add(adapter, handle, &uuid, read_reqs, write_reqs, (const uint8_t*)value, len);
}

static void build(struct record* record) {
    struct btd_adapter* adapter = record->base.adapter;
    bt_uuid_t uuid;
    add(adapter, 0x0020, 0x2800, ATT_NONE, ATT_NOT_PERMITTED, "\x0B\xA0", 2);
    add(adapter, 0x0021, 0x2803, ATT_NONE, ATT_NOT_PERMITTED, "\x3A\x22\x00\x04\xB0", 5);
    bt_uuid16_create(&uuid, 0xB004);
    struct attribute* value =
        attrib_db_add(adapter, 0x0022, &uuid, ATT_NONE, ATT_NONE, (const uint8_t*)"v", 1);
    if (value) {
        value->read_cb = gatt_test_read_cb;
        value->write_cb = write_cb;
        value->cb_user_data = record;
    }
    add(adapter, 0x0023, 0x2902, ATT_NONE, ATT_NONE, "\x00\x00", 2);
    add(adapter, 0x0024, 0xB005, ATT_AUTHENTICATION, ATT_AUTHENTICATION, "a", 1);
    add(adapter, 0x0025, 0xB006, ATT_AUTHORIZATION, ATT_AUTHORIZATION, "z", 1);
    bt_uuid16_create(&uuid, 0xB007);
    struct attribute* doomed =
        attrib_db_add(adapter, 0x0026, &uuid, ATT_NONE, ATT_NONE, (const uint8_t*)"doomed", 6);
    if (doomed) {
        doomed->read_cb = self_deleting_cb;
        doomed->cb_user_data = record;
    }
}

/* The callback data of each indication, freed by its callback (LeakSanitizer sees a miss). */
struct indication {
    struct record* record;
    dbus_uint32_t tag;
};

static void indication_done(uint8_t status, gpointer unused, struct btd_device* device,
                            gpointer data) {
    struct indication* indication = data;
    (void)unused;
    SAY("indication %u: status 0x%02X, device %s", indication->tag, status, path_of(device));
    free(indication);
}

/* (s address, q handle, q ccc, ay value[, u tag]) */
static int read_push(DBusMessage* msg, bdaddr_t* address, dbus_uint16_t* handle, dbus_uint16_t* ccc,
                     const uint8_t** value, int* len, dbus_uint32_t* tag) {
    const char* text = NULL;
    if (tag) {
        if (!dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT16, handle,
                                   DBUS_TYPE_UINT16, ccc, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, value,
                                   len, DBUS_TYPE_UINT32, tag, DBUS_TYPE_INVALID))
            return -1;
    } else if (!dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT16, handle,
                                      DBUS_TYPE_UINT16, ccc, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, value,
                                      len, DBUS_TYPE_INVALID)) {
        return -1;
    }
    return str2ba(text, address);
}

static DBusMessage* reply_int(DBusMessage* msg, dbus_int32_t value) {
    return test_plugin_reply(msg, DBUS_TYPE_INT32, &value);
}

static DBusMessage* notify(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    bdaddr_t address;
    dbus_uint16_t handle, ccc;
    const uint8_t* value;
    int len;
    (void)conn;
    if (read_push(msg, &address, &handle, &ccc, &value, &len, NULL) != 0)
        return btd_error_invalid_args(msg);
    return reply_int(msg,
                     queue_notification(record->base.adapter, &address, handle, ccc, value, len));
}

static DBusMessage* indicate(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    bdaddr_t address;
    dbus_uint16_t handle, ccc;
    const uint8_t* value;
    int len;
    dbus_uint32_t tag;
    (void)conn;
    if (read_push(msg, &address, &handle, &ccc, &value, &len, &tag) != 0)
        return btd_error_invalid_args(msg);
    struct indication* indication = malloc(sizeof *indication);
    if (!indication) return btd_error_failed(msg, "malloc");
    indication->record = record;
    indication->tag = tag;
    int sent = queue_indication(record->base.adapter, &address, handle, ccc, value, len,
                                indication_done, indication);
    SAY("indication %u queued for %d peer(s)", tag, sent);
    return reply_int(msg, sent);
}

static DBusMessage* set_read_status(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_BYTE, &record->read_status, DBUS_TYPE_INVALID);
    return dbus_message_new_method_return(msg);
}

static DBusMessage* restart(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    dbus_bool_t empty = FALSE;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_BOOLEAN, &empty, DBUS_TYPE_INVALID);
    btd_adapter_gatt_server_stop(record->base.adapter);
    return reply_int(msg, btd_adapter_gatt_server_start(record->base.adapter, empty));
}

/* A method that only acts on the record's adapter, with an empty reply. */
static DBusMessage* on_adapter(DBusMessage* msg, void* data,
                               void (*action)(struct btd_adapter* adapter)) {
    struct record* record = data;
    action(record->base.adapter);
    return dbus_message_new_method_return(msg);
}

static DBusMessage* stop(DBusConnection* conn, DBusMessage* msg, void* data) {
    (void)conn;
    return on_adapter(msg, data, btd_adapter_gatt_server_stop);
}

static DBusMessage* sdp(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    dbus_uint16_t handle = 0;
    const char* name = NULL;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_UINT16, &handle, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    dbus_uint32_t sdp_handle = attrib_create_sdp(record->base.adapter, handle, name);
    return test_plugin_reply(msg, DBUS_TYPE_UINT32, &sdp_handle);
}

static DBusMessage* free_sdp(DBusConnection* conn, DBusMessage* msg, void* data) {
    dbus_uint32_t sdp_handle = 0;
    (void)conn;
    (void)data;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_UINT32, &sdp_handle, DBUS_TYPE_INVALID);
    attrib_free_sdp(sdp_handle);
    return dbus_message_new_method_return(msg);
}

static DBusMessage* invalidate(DBusConnection* conn, DBusMessage* msg, void* data) {
    (void)conn;
    return on_adapter(msg, data, attrib_invalidate_attributes);
}

static DBusMessage* find_avail(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    const char* type = NULL;
    dbus_uint16_t count = 0;
    bt_uuid_t uuid;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &type, DBUS_TYPE_UINT16, &count,
                          DBUS_TYPE_INVALID);
    if (bt_string_to_uuid(&uuid, type) != 0) return btd_error_invalid_args(msg);
    dbus_uint16_t start = attrib_db_find_avail(record->base.adapter, &uuid, count);
    return test_plugin_reply(msg, DBUS_TYPE_UINT16, &start);
}

static const GDBusMethodTable methods[] = {
    {"Notify", "sqqay", "i", notify, 0, 0},
    {"Indicate", "sqqayu", "i", indicate, 0, 0},
    {"SetReadStatus", "y", "", set_read_status, 0, 0},
    {"Restart", "b", "i", restart, 0, 0},
    {"Stop", "", "", stop, 0, 0},
    {"CreateSdp", "qs", "u", sdp, 0, 0},
    {"FreeSdp", "u", "", free_sdp, 0, 0},
    {"Invalidate", "", "", invalidate, 0, 0},
    {"FindAvailable", "sq", "q", find_avail, 0, 0},
    {NULL, NULL, NULL, NULL, 0, 0},
};

static void probed(struct test_plugin_record* base) {
    build((struct record*)base);
    SAY("probe %s", adapter_get_path(base->adapter));
}

static const struct test_plugin_kit kit = {
    .name = "gatt_test",
    .driver_name = "gatt-test",
    .interface = INTERFACE,
    .methods = methods,
    .records = records,
    .record_size = sizeof records[0],
    .record_count = MAX_ADAPTERS,
    .probed = probed,
};

static int gatt_test_init(void) {
    test_plugin_serve(&kit);
    return 0;
}

static void gatt_test_exit(void) {
    test_plugin_stop_serving();
}

static struct btd_plugin_record first = {"gatt_test", 1};
static struct btd_plugin_record second = {"gatt_test", 0};

BTD_EXPORT struct bluetooth_plugin_desc bluetooth_plugin_desc = {
    "gatt_test", "orvelle-1.2.3.10", 0, gatt_test_init, gatt_test_exit, &first, &second,
};
