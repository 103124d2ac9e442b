/*
 * What the stand-in's test plug-ins share (testing/test_plugin.c, testing/gatt/gatt_test_plugin.c):
 * the adapter driver that gives every adapter it probes a record of the plug-in's table, holding
 * the adapter and the daemon's connection, with the plug-in's interface registered at the
 * adapter's path and the record as its methods' user data; and replies of one value.
 *
 * Compiled into each plug-in, so that each has a driver of its own. A plug-in's record type
 * starts with a struct test_plugin_record, and its table is an array of them.
 */
#pragma once

#include <stddef.h>

#include "btd_plugin.h"

struct test_plugin_record {
    struct btd_adapter* adapter; /* null while the record is free */
    DBusConnection* conn;
};

struct test_plugin_kit {
    const char* name;        /* the plug-in's, for its error lines */
    const char* driver_name; /* the adapter driver's */
    const char* interface;   /* served at each adapter's path */
    const GDBusMethodTable* methods;
    const GDBusSignalTable* signals; /* or NULL */
    void* records;                   /* the plug-in's table */
    size_t record_size;
    size_t record_count;
    /* Once the record is filled and the interface registered, before the probe succeeds. */
    void (*probed)(struct test_plugin_record* record);
    /* Before the interface is unregistered and the record freed. */
    void (*removing)(struct test_plugin_record* record);
};

/* Registers the driver that serves `kit` (which must outlive the plug-in) on every adapter. */
void test_plugin_serve(const struct test_plugin_kit* kit);
/* Unregisters it: the daemon removes it from every adapter it probed. */
void test_plugin_stop_serving(void);

/* The record of an adapter the driver probed, or NULL. */
struct test_plugin_record* test_plugin_record_of(struct btd_adapter* adapter);

/* A method return carrying one value of a basic type (NULL without memory). */
DBusMessage* test_plugin_reply(DBusMessage* msg, int type, const void* value);
