/*
 * A small plug-in for the host's tests. Built several times with different definitions:
 * TEST_PLUGIN_NAME (its name, also the last element of its interface name), TEST_PLUGIN_PRIORITY,
 * TEST_PLUGIN_VERSION, TEST_PLUGIN_INIT_RESULT (a negative one fails init after the driver was
 * registered, to see the daemon drop what it left) and TEST_PLUGIN_NO_DESCRIPTOR.
 *
 * On every adapter it probes it serves "org.bluez.sim.TestPlugin.<name>" at the adapter's path
 * and watches the daemon's device "PropertyChanged" signals. Everything it sees is written to
 * the Android log with the tag "TestPlugin" as "<name>: ...", which the daemon prints.
 */
#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "btd_plugin.h"
#include "test_plugin_kit.h"

#ifndef TEST_PLUGIN_NAME
/* Has to be a quoted string literal, because the interface name, the driver name and the log
   prefix are built by joining literals at compile time. The default gives
   "org.bluez.sim.TestPlugin.alpha" and "alpha-driver". */
#define TEST_PLUGIN_NAME "alpha"
#endif
#ifndef TEST_PLUGIN_PRIORITY
#define TEST_PLUGIN_PRIORITY 0
#endif
#ifndef TEST_PLUGIN_VERSION
#define TEST_PLUGIN_VERSION "orvelle-1.2.3.10"
#endif
#ifndef TEST_PLUGIN_INIT_RESULT
#define TEST_PLUGIN_INIT_RESULT 0
#endif

#define TAG "TestPlugin"
#define INTERFACE "org.bluez.sim.TestPlugin." TEST_PLUGIN_NAME
/* With eight records in use, a ninth adapter finds no free one and its probe fails with -EINVAL. */
#define MAX_ADAPTERS 8

/* The format must be a literal too, since the name is joined in front of it: SAY("exit") logs
   "alpha: exit". A percent sign in the name would be read as part of the format. */
#define SAY(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, TEST_PLUGIN_NAME ": " __VA_ARGS__)

/* `base` must stay the first member: the kit treats each table element as a test_plugin_record,
   and the callbacks below cast that pointer back. The other two are watch ids; 0 in `one_shot`
   means there is none to remove. */
struct record {
    struct test_plugin_record base;
    guint watch;
    guint one_shot;
};

static struct record records[MAX_ADAPTERS];

static DBusMessage* echo(DBusConnection* conn, DBusMessage* msg, void* data) {
    const char* text = NULL;
    (void)conn;
    (void)data;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    SAY("Echo %s", text);
    return test_plugin_reply(msg, DBUS_TYPE_STRING, &text);
}

/* Builds no reply of any kind, so the log line is the only trace this handler leaves. */
static DBusMessage* silent(DBusConnection* conn, DBusMessage* msg, void* data) {
    (void)conn;
    (void)msg;
    (void)data;
    SAY("Silent");
    return NULL;
}

/* Tries three emissions and returns their results in the order right, wrong, unknown. Checked
   against the signal table below, that is true, false, false: "Event" is declared with one string,
   and "Nothing" is not declared. */
static DBusMessage* emit(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    const char* text = NULL;
    dbus_uint32_t number = 7;
    dbus_bool_t right, wrong, unknown;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    const char* path = adapter_get_path(record->base.adapter);
    right = g_dbus_emit_signal(conn, path, INTERFACE, "Event", DBUS_TYPE_STRING, &text,
                               DBUS_TYPE_INVALID);
    /* The wrong argument type and an undeclared signal are refused. */
    wrong = g_dbus_emit_signal(conn, path, INTERFACE, "Event", DBUS_TYPE_UINT32, &number,
                               DBUS_TYPE_INVALID);
    unknown = g_dbus_emit_signal(conn, path, INTERFACE, "Nothing", DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (reply) {
        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &right, DBUS_TYPE_BOOLEAN, &wrong,
                                 DBUS_TYPE_BOOLEAN, &unknown, DBUS_TYPE_INVALID);
    }
    return reply;
}

static DBusMessage* device_info(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    const char* path = NULL;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    struct btd_device* device = adapter_get_device_by_path(record->base.adapter, path);
    if (!device) return btd_error_failed(msg, "no such device");
    bdaddr_t address;
    /* Starts at a value that would show up in the reply if device_get_address left the type unset. */
    uint8_t type = 0xFF;
    /* Seventeen characters of "XX:XX:XX:XX:XX:XX" and the terminating null. */
    char text[18];
    device_get_address(device, &address, &type);
    ba2str(&address, text);
    /* libdbus takes the address of a char pointer for a string argument, so the array needs a
       pointer variable of its own. */
    const char* address_text = text;
    const char* device_path = device_get_path(device);
    dbus_bool_t bredr = device_is_bredr(device);
    dbus_uint32_t level = 0;
    /* Finds the highest sufficient level: if 1 and 2 pass and 3 fails, the reply says 2, and if
       none passes it says 0. The loop does not stop at a failure, so a pass at 3 counts even when
       2 failed. */
    for (int l = 1; l <= 3; l++) {
        if (device_is_seclevel_sufficient(device, l)) level = (dbus_uint32_t)l;
    }
    DBusMessage* reply = dbus_message_new_method_return(msg);
    if (reply) {
        dbus_message_append_args(reply, DBUS_TYPE_STRING, &device_path, DBUS_TYPE_STRING,
                                 &address_text, DBUS_TYPE_BYTE, &type, DBUS_TYPE_BOOLEAN, &bredr,
                                 DBUS_TYPE_UINT32, &level, DBUS_TYPE_INVALID);
    }
    return reply;
}

/* The measured level arrives here and goes to the log. The TxPower reply carries only the return
   code of the request, so a caller that wants the level has to look for this line. */
static void tx_power_cb(uint8_t status, struct btd_device* device, int8_t level,
                        gpointer user_data) {
    struct record* record = user_data;
    SAY("tx power of %s: %d, status %u, adapter %s", device_get_path(device), level, status,
        adapter_get_path(record->base.adapter));
}

static DBusMessage* tx_power(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    const char* path = NULL;
    (void)conn;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    /* An unknown path gives a null device, which the daemon must refuse. */
    struct btd_device* device = adapter_get_device_by_path(record->base.adapter, path);
    dbus_int32_t result =
        adapter_read_tx_power(record->base.adapter, device, 0, tx_power_cb, record);
    return test_plugin_reply(msg, DBUS_TYPE_INT32, &result);
}

/* Maps three known words to their error helpers; other text becomes the message of a general
   failure. No path returns a normal reply, hence the empty output signature in the method table. */
static DBusMessage* errors(DBusConnection* conn, DBusMessage* msg, void* data) {
    const char* which = NULL;
    (void)conn;
    (void)data;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &which, DBUS_TYPE_INVALID);
    if (strcmp(which, "invalid") == 0) return btd_error_invalid_args(msg);
    if (strcmp(which, "not-ready") == 0) return btd_error_not_ready(msg);
    if (strcmp(which, "exists") == 0) return btd_error_already_exists(msg);
    return btd_error_failed(msg, which);
}

/* Logs one line per priority, each naming its own number, from "priority 2" (verbose) to "priority
   7" (fatal). A line with a null tag and one through the error() helper follow, so that a single
   call covers each form. */
static DBusMessage* log_lines(DBusConnection* conn, DBusMessage* msg, void* data) {
    (void)conn;
    (void)data;
    static const int priorities[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO,
                                     ANDROID_LOG_WARN,    ANDROID_LOG_ERROR, ANDROID_LOG_FATAL};
    for (size_t i = 0; i < sizeof priorities / sizeof priorities[0]; i++) {
        __android_log_print(priorities[i], TAG, "priority %d", priorities[i]);
    }
    __android_log_print(ANDROID_LOG_DEBUG, NULL, "no tag");
    error("[%s:%s()] %s %d", "testing/test_plugin", "log_lines", "error line", 42);
    return dbus_message_new_method_return(msg);
}

static void other_destroyed(void* data) {
    SAY("other interface destroyed, data %s", (const char*)data);
}

static DBusMessage* register_other(DBusConnection* conn, DBusMessage* msg, void* data) {
    /* An interface without methods: the table holds just its terminator. It and the tag are
       static, so the pointers handed to the registration stay valid after this call returns. */
    static const GDBusMethodTable none[] = {{NULL, NULL, NULL, NULL, 0, 0}};
    static char tag[] = "other";
    const char *path = NULL, *name = NULL;
    (void)data;
    dbus_message_get_args(msg, NULL, DBUS_TYPE_STRING, &path, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    dbus_bool_t registered =
        g_dbus_register_interface(conn, path, name, none, NULL, NULL, tag, other_destroyed);
    /* Only a successful registration is undone. The destroy callback then gets `tag` as its data
       and logs it as a string. */
    if (registered) g_dbus_unregister_interface(conn, path, name);
    return test_plugin_reply(msg, DBUS_TYPE_BOOLEAN, &registered);
}

/* Every device and adapter function with a null or a stale handle: the names of those that did
 * not answer null, FALSE, -EINVAL or nothing, space-separated. */
static DBusMessage* null_handles(DBusConnection* conn, DBusMessage* msg, void* data) {
    char failed[256] = "";
    /* The address of the plug-in's own last record serves as the stale handle: it is readable
       memory, but not an object the daemon handed out. This holds even when that record is in use,
       since it is still no adapter or device. */
    struct btd_adapter* stale_adapter = (struct btd_adapter*)&records[MAX_ADAPTERS - 1];
    struct btd_device* stale_device = (struct btd_device*)&records[MAX_ADAPTERS - 1];
    /* Both start with recognisable values, so that a device_get_address call that writes despite a
       bad handle is noticed. The check below looks at the first address byte and the type. */
    bdaddr_t address = {{1, 2, 3, 4, 5, 6}};
    uint8_t type = 0x77;
    (void)conn;
    (void)data;
/* Appends the name and a space when the check fails, so an empty reply means that every check
   passed. The bound keeps room for the terminator: after "adapter_get_path " (17 characters) 238
   more fit, and what exceeds the buffer is cut off. */
#define CHECK(ok, name) \
    if (!(ok)) strncat(failed, name " ", sizeof failed - strlen(failed) - 1)
    CHECK(adapter_get_path(NULL) == NULL, "adapter_get_path");
    CHECK(adapter_get_path(stale_adapter) == NULL, "adapter_get_path(stale)");
    CHECK(adapter_get_device_by_path(NULL, "/x") == NULL, "adapter_get_device_by_path");
    CHECK(adapter_get_device_by_path(stale_adapter, "/x") == NULL,
          "adapter_get_device_by_path(stale)");
    CHECK(adapter_read_tx_power(NULL, NULL, 0, tx_power_cb, NULL) == -EINVAL,
          "adapter_read_tx_power");
    CHECK(adapter_read_tx_power(stale_adapter, stale_device, 0, tx_power_cb, NULL) == -EINVAL,
          "adapter_read_tx_power(stale)");
    CHECK(device_get_path(NULL) == NULL, "device_get_path");
    CHECK(device_get_path(stale_device) == NULL, "device_get_path(stale)");
    device_get_address(NULL, &address, &type);
    device_get_address(stale_device, &address, &type);
    CHECK(address.b[0] == 1 && type == 0x77, "device_get_address");
    CHECK(!device_is_bredr(NULL) && !device_is_bredr(stale_device), "device_is_bredr");
    CHECK(
        !device_is_seclevel_sufficient(NULL, 1) && !device_is_seclevel_sufficient(stale_device, 1),
        "device_is_seclevel_sufficient");
    CHECK(btd_error_failed(NULL, "x") == NULL, "btd_error_failed");
#undef CHECK
    const char* text = failed;
    return test_plugin_reply(msg, DBUS_TYPE_STRING, &text);
}

/* The watch names no object path, so with two adapters probed one signal is logged once per
   record: as "its device" for the adapter that knows the path and as "not its device" for the
   other. */
static gboolean property_changed(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    DBusMessageIter iter, variant;
    /* These defaults are what gets logged when the message has another shape: "?" without a
       leading string, and 0 when the value is not a boolean variant. */
    const char* name = "?";
    dbus_bool_t value = FALSE;
    (void)conn;
    if (dbus_message_iter_init(msg, &iter) &&
        dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&iter, &name);
        dbus_message_iter_next(&iter);
        if (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&iter, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN)
                dbus_message_iter_get_basic(&variant, &value);
        }
    }
    struct btd_device* device =
        adapter_get_device_by_path(record->base.adapter, dbus_message_get_path(msg));
    SAY("PropertyChanged %s %s %d on %s (%s)", dbus_message_get_path(msg), name, value,
        adapter_get_path(record->base.adapter), device ? "its device" : "not its device");
    /* TRUE keeps the watch in place for the next signal; one_shot below returns FALSE to end its
       watch after the first. */
    return TRUE;
}

static gboolean one_shot(DBusConnection* conn, DBusMessage* msg, void* data) {
    (void)conn;
    (void)data;
    SAY("one-shot %s", dbus_message_get_path(msg));
    return FALSE;
}

/* Clears the id when the watch ends, so that removing() does not try to remove it a second time. */
static void one_shot_gone(void* data) {
    struct record* record = data;
    record->one_shot = 0;
    SAY("one-shot watch destroyed");
}

static DBusMessage* add_one_shot(DBusConnection* conn, DBusMessage* msg, void* data) {
    struct record* record = data;
    record->one_shot = g_dbus_add_signal_watch(conn, "org.bluez", NULL, "org.bluez.Device",
                                               "PropertyChanged", one_shot, record, one_shot_gone);
    dbus_uint32_t id = record->one_shot;
    return test_plugin_reply(msg, DBUS_TYPE_UINT32, &id);
}

/* The signatures must agree with what each handler reads and appends. "Device", for example, takes
   an object path and answers "ssybu": path, address, type byte, BR/EDR flag and security level. */
static const GDBusMethodTable methods[] = {
    {"Echo", "s", "s", echo, 0, 0},
    {"Silent", "", "", silent, 0, 0},
    {"Emit", "s", "bbb", emit, 0, 0},
    {"Device", "o", "ssybu", device_info, 0, 0},
    {"TxPower", "o", "i", tx_power, 0, 0},
    {"Error", "s", "", errors, 0, 0},
    {"LogLines", "", "", log_lines, 0, 0},
    {"RegisterOther", "ss", "b", register_other, 0, 0},
    {"AddOneShotWatch", "", "u", add_one_shot, 0, 0},
    {"NullHandles", "", "s", null_handles, 0, 0},
    {NULL, NULL, NULL, NULL, 0, 0},
};

/* emit depends on this table: adding "Nothing" or changing the argument of "Event" would change
   the results it reports. */
static const GDBusSignalTable signals[] = {
    {"Event", "s", 0},
    {NULL, NULL, 0},
};

/* Runs once the kit has filled the base, so the connection and adapter can be used here. The watch
   id is kept because removing() needs it. */
static void probed(struct test_plugin_record* base) {
    struct record* record = (struct record*)base;
    record->watch = g_dbus_add_signal_watch(base->conn, "org.bluez", NULL, "org.bluez.Device",
                                            "PropertyChanged", property_changed, record, NULL);
    SAY("probe %s", adapter_get_path(base->adapter));
}

/* Both watches carry the record as their data, so they have to go before the kit zeroes it.
   Removing a pending one-shot watch may still write to the record through one_shot_gone, which is
   fine at this point. */
static void removing(struct test_plugin_record* base) {
    struct record* record = (struct record*)base;
    SAY("remove %s", adapter_get_path(base->adapter));
    g_dbus_remove_watch(base->conn, record->watch);
    if (record->one_shot) g_dbus_remove_watch(base->conn, record->one_shot);
}

/* `record_size` is the size of the whole struct record, not of its base, because the kit steps
   through the table by it. The kit is static since test_plugin_serve keeps the pointer. */
static const struct test_plugin_kit kit = {
    .name = TEST_PLUGIN_NAME,
    .driver_name = TEST_PLUGIN_NAME "-driver",
    .interface = INTERFACE,
    .methods = methods,
    .signals = signals,
    .records = records,
    .record_size = sizeof records[0],
    .record_count = MAX_ADAPTERS,
    .probed = probed,
    .removing = removing,
};

static int test_init(void) {
    SAY("init, attribute server %s", main_opts.attrib_server ? "on" : "off");
    /* Comes before the return, so the driver is already registered when a build asks for a failing
       result. */
    test_plugin_serve(&kit);
    return TEST_PLUGIN_INIT_RESULT;
}

static void test_exit(void) {
    SAY("exit");
    test_plugin_stop_serving();
}

static struct btd_plugin_record first = {TEST_PLUGIN_NAME, 1};
static struct btd_plugin_record second = {TEST_PLUGIN_NAME, 0};

/* Without the descriptor's name the daemon cannot find it: the plug-in is refused. */
#ifdef TEST_PLUGIN_NO_DESCRIPTOR
#define DESCRIPTOR bluetooth_plugin_descriptor
#else
#define DESCRIPTOR bluetooth_plugin_desc
#endif

/* Filled by position, so the values must follow the member order of the struct declared in
   btd_plugin.h. */
BTD_EXPORT struct bluetooth_plugin_desc DESCRIPTOR = {
    TEST_PLUGIN_NAME, TEST_PLUGIN_VERSION, TEST_PLUGIN_PRIORITY, test_init, test_exit, &first,
    &second,
};
