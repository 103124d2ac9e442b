/*
 * Bluetooth UUIDs: building the 16-, 32- and 128-bit forms, reading and writing their text forms,
 * and comparing them through the Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB.
 * Debian's libbluetooth lacks these; the plug-ins and the daemon stand-in compile this module in
 * (hidden: it is exported by no one).
 */
#ifndef EXTERNAL_BLUETOOTH_BLUEZ_BT_UUID_H
#define EXTERNAL_BLUETOOTH_BLUEZ_BT_UUID_H

#include <stddef.h>
#include <stdint.h>

#include "btd_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 0. */
int bt_uuid16_create(bt_uuid_t* uuid, uint16_t value);
int bt_uuid32_create(bt_uuid_t* uuid, uint32_t value);
/* `value` is least significant byte first. */
int bt_uuid128_create(bt_uuid_t* uuid, uint128_t value);

/* Accepts "0x2800" or "2800" (16 bits), eight hex digits (32 bits) and the 36-character form
 * "0000A00C-0000-0000-0123-456789ABCDEF" in either case. 0, or -EINVAL (uuid untouched). */
int bt_string_to_uuid(bt_uuid_t* uuid, const char* text);

/* 16 and 32 bits as "0x2800" / "0x0000A00C", 128 bits in the upper-case 36-character form; an
 * unspecified UUID as "unspecified". 0, or -EINVAL when the buffer is too small. */
#define BT_UUID_STRING_LENGTH 37
int bt_uuid_to_string(const bt_uuid_t* uuid, char* text, size_t size);

/* The 128-bit form of any UUID; an unspecified one stays unspecified. */
void bt_uuid_to_uuid128(const bt_uuid_t* uuid, bt_uuid_t* uuid128);
/* 0 when both name the same UUID, whatever their forms; otherwise non-zero. */
int bt_uuid_cmp(const bt_uuid_t* a, const bt_uuid_t* b);

#ifdef __cplusplus
}
#endif

#endif /* EXTERNAL_BLUETOOTH_BLUEZ_BT_UUID_H */
