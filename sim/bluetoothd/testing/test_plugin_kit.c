/*
 * Keeps a plug-in's record table in step with the daemon's probe and remove calls.
 * test_plugin_serve stores the kit before it registers the driver, because both callbacks read it.
 * A probe claims a free record, registers the interface with it as user data and fills it; a
 * removal undoes this and zeroes the record, which frees it.
 */
#include "test_plugin_kit.h"

#include <errno.h>
#include <string.h>

/* One kit per plug-in: this file is compiled into each. */
static const struct test_plugin_kit* serving;

static struct test_plugin_record* record_at(size_t index) {
    /* Steps in bytes, because the plug-in's record type may be larger than the base. */
    return (struct test_plugin_record*)((char*)serving->records + index * serving->record_size);
}

struct test_plugin_record* test_plugin_record_of(struct btd_adapter* adapter) {
    if (!serving) return NULL;
    for (size_t i = 0; i < serving->record_count; i++) {
        if (record_at(i)->adapter == adapter) return record_at(i);
    }
    return NULL;
}

DBusMessage* test_plugin_reply(DBusMessage* msg, int type, const void* value) {
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (reply) dbus_message_append_args(reply, type, value, DBUS_TYPE_INVALID);
    return reply;
}

static int probe(struct btd_adapter* adapter) {
    const char* path = adapter_get_path(adapter);
    /* Looking up a null adapter finds the first free record; NULL means the table is full. */
    struct test_plugin_record* record = test_plugin_record_of(NULL);
    if (!path || !record) return -EINVAL;
    DBusConnection* conn = dbus_bus_get(DBUS_BUS_SYSTEM, NULL);
    if (!conn) return -EIO;
    if (!g_dbus_register_interface(conn, path, serving->interface, serving->methods,
                                   serving->signals, NULL, record, NULL)) {
        error("%s: cannot register %s on %s", serving->name, serving->interface, path);
        dbus_connection_unref(conn);
        return -EIO;
    }
    record->adapter = adapter;
    record->conn = conn;
    if (serving->probed) serving->probed(record);
    return 0;
}

static void remove_adapter(struct btd_adapter* adapter) {
    struct test_plugin_record* record = test_plugin_record_of(adapter);
    /* A null adapter would match a free record, hence the second test. */
    if (!record || !adapter) return;
    if (serving->removing) serving->removing(record);
    g_dbus_unregister_interface(record->conn, adapter_get_path(adapter), serving->interface);
    dbus_connection_unref(record->conn);
    memset(record, 0, serving->record_size);
}

static struct btd_adapter_driver driver = {
    .probe = probe,
    .remove = remove_adapter,
};

void test_plugin_serve(const struct test_plugin_kit* kit) {
    serving = kit;
    driver.name = kit->driver_name;
    btd_register_adapter_driver(&driver);
}

void test_plugin_stop_serving(void) {
    /* `serving` stays set, because removals still read it. */
    btd_unregister_adapter_driver(&driver);
}
