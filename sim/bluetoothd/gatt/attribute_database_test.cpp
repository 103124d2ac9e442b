// The attribute database: records owned by the daemon, free-run placement, and records kept
// alive while a callback may still look at them (the ASan build catches a use after free).
#include "gatt/attribute_database.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "bt_uuid.h"

namespace addons::bluetoothd {
namespace {

bt_uuid_t uuid16(uint16_t value) {
    bt_uuid_t uuid;
    bt_uuid16_create(&uuid, value);
    return uuid;
}

// Takes the length from attr->len, as the value has no terminating zero.
std::string value_text(const attribute* attr) {
    return std::string(reinterpret_cast<const char*>(attr->data), static_cast<size_t>(attr->len));
}

// An empty text gives a record of length 0, which is enough where a test only needs the handle to
// be taken.
attribute* add_text(AttributeDatabase& db, uint16_t handle, const std::string& text) {
    return db.add(handle, uuid16(0x2A00), ATT_NONE, ATT_NONE,
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(AttributeDatabase, AddCopiesTypeAndValueAndRefusesHandleZeroOrATakenHandle) {
    AttributeDatabase db;
    bt_uuid_t type = uuid16(0x2803);
    uint8_t value[] = {1, 2, 3};
    attribute* attr = db.add(0x0005, type, ATT_AUTHENTICATION, ATT_NOT_PERMITTED, value, 3);
    ASSERT_NE(attr, nullptr);
    // The caller's buffers are reused by plug-ins for the next attribute.
    value[0] = 9;
    // Both source buffers now differ from what was added, so the checks below pass only if the
    // record holds its own copies.
    type = uuid16(0x2800);
    EXPECT_EQ(attr->handle, 0x0005);
    EXPECT_EQ(attr->uuid.value.u16, 0x2803);
    EXPECT_EQ(attr->read_reqs, ATT_AUTHENTICATION);
    EXPECT_EQ(attr->write_reqs, ATT_NOT_PERMITTED);
    ASSERT_EQ(attr->len, 3);
    EXPECT_EQ(attr->data[0], 1);
    // The callbacks and user data are not arguments of add; they start out null because Record
    // value-initializes its attribute.
    EXPECT_EQ(attr->read_cb, nullptr);
    EXPECT_EQ(attr->cb_user_data, nullptr);

    // A refused add must leave the first record as it was, which the find and size checks confirm.
    EXPECT_EQ(db.add(0x0005, type, 0, 0, value, 3), nullptr);
    EXPECT_EQ(db.add(0x0000, type, 0, 0, value, 3), nullptr);
    EXPECT_EQ(db.find(0x0005), attr);
    EXPECT_EQ(db.size(), 1u);
}

TEST(AttributeDatabase, AnEmptyValueStillHasABuffer) {
    AttributeDatabase db;
    // Null with length 0 is a valid empty value, and the record still gets a one-byte allocation
    // to point at.
    attribute* attr = db.add(1, uuid16(0x2A00), 0, 0, nullptr, 0);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->len, 0);
    EXPECT_NE(attr->data, nullptr);
}

TEST(AttributeDatabase, UpdateKeepsTheRecordAndReplacesItsValue) {
    AttributeDatabase db;
    attribute* attr = add_text(db, 3, "old");
    attr->cb_user_data = attr;  // what a plug-in sets stays
    bt_uuid_t type = uuid16(0xB004);
    // A null type means the type stays, so the UUID is still 0x2A00 afterwards. The returned
    // pointer equals the first one because only the value buffer is exchanged.
    EXPECT_EQ(db.update(3, nullptr, reinterpret_cast<const uint8_t*>("longer value"), 12), attr);
    EXPECT_EQ(value_text(attr), "longer value");
    EXPECT_EQ(attr->uuid.value.u16, 0x2A00);
    EXPECT_EQ(attr->cb_user_data, attr);
    // The opposite mix: a new type together with an empty value.
    EXPECT_EQ(db.update(3, &type, nullptr, 0), attr);
    EXPECT_EQ(attr->uuid.value.u16, 0xB004);
    EXPECT_EQ(attr->len, 0);
    EXPECT_EQ(db.update(4, nullptr, nullptr, 0), nullptr);
}

TEST(AttributeDatabase, RemoveAndClear) {
    AttributeDatabase db;
    add_text(db, 1, "a");
    attribute* second = add_text(db, 2, "b");
    EXPECT_TRUE(db.remove(1));
    EXPECT_FALSE(db.remove(1));
    EXPECT_EQ(db.find(1), nullptr);
    EXPECT_TRUE(db.contains(second));
    db.clear();
    EXPECT_EQ(db.size(), 0u);
    EXPECT_FALSE(db.contains(second));
    // Handle 1 was used and removed before, so this shows that a handle can be taken again.
    EXPECT_NE(add_text(db, 1, "again"), nullptr);
}

TEST(AttributeDatabase, RecordsComeInHandleOrder) {
    AttributeDatabase db;
    // Added out of order on purpose; the map's unsigned keys do the sorting, which puts 0xFFFF
    // last.
    for (uint16_t h : {0x30, 0x01, 0xFFFF, 0x10}) add_text(db, h, "x");
    std::vector<uint16_t> handles;
    for (const attribute* a : db.records()) handles.push_back(a->handle);
    EXPECT_EQ(handles, (std::vector<uint16_t>{0x01, 0x10, 0x30, 0xFFFF}));
}

TEST(AttributeDatabase, FindAvailPlacesRunsAtTheBottomOrAtTheTop) {
    struct Case {
        std::vector<std::pair<uint16_t, uint16_t>> used;  // inclusive ranges
        uint16_t count;
        bool from_top;
        uint16_t expected;
    };
    // The expected values follow from counting free handles. Above 0x0013 the handles
    // 0x0014-0xFFFF are free, 0xFFEC of them, so a count of 0xFFEC fits exactly at 0x0014 and
    // 0xFFED fits nowhere. From the top, a count of 9 ends at 0xFFFF and so starts at 0xFFFF - 9 +
    // 1 = 0xFFF7.
    const Case cases[] = {
        {{}, 0, false, 0},
        {{}, 0, true, 0},
        {{}, 1, false, 0x0001},
        {{}, 1, true, 0xFFFF},
        {{}, 4, true, 0xFFFC},
        {{}, 0xFFFF, false, 0x0001},
        {{}, 0xFFFF, true, 0x0001},
        // The normal database: 0x0001-0x0007 and 0x0010-0x0013.
        {{{1, 7}, {0x10, 0x13}}, 8, false, 0x0008},
        {{{1, 7}, {0x10, 0x13}}, 9, false, 0x0014},
        {{{1, 7}, {0x10, 0x13}}, 9, true, 0xFFF7},
        {{{1, 7}, {0x10, 0x13}}, 0xFFEC, false, 0x0014},
        {{{1, 7}, {0x10, 0x13}}, 0xFFED, false, 0},
        {{{1, 7}, {0x10, 0x13}}, 0xFFED, true, 0},
        // Runs at the very ends.
        {{{0xFFF0, 0xFFFF}}, 0x10, true, 0xFFE0},
        {{{0xFFF0, 0xFFFE}}, 1, true, 0xFFFF},
        {{{0xFFF0, 0xFFFE}}, 2, true, 0xFFEE},
        {{{2, 0xFFFF}}, 1, true, 0x0001},
        {{{2, 0xFFFF}}, 2, true, 0},
        {{{1, 0xFFFE}}, 1, false, 0xFFFF},
        {{{1, 0xFFFF}}, 1, false, 0},
        {{{1, 0xFFFF}}, 1, true, 0},
        // A gap exactly as long as asked for.
        {{{1, 3}, {7, 9}}, 3, false, 0x0004},
        {{{1, 3}, {7, 9}}, 4, false, 0x000A},
        {{{0xFFF0, 0xFFF3}, {0xFFF7, 0xFFFF}}, 3, true, 0xFFF4},
    };
    for (const Case& c : cases) {
        // A fresh database for each case, so used ranges do not add up across cases.
        AttributeDatabase db;
        for (auto [first, last] : c.used) {
            // The counter is wider than a handle: a 16-bit one would wrap from 0xFFFF to 0 and
            // never pass `last` in the ranges that end there.
            for (uint32_t h = first; h <= last; ++h) add_text(db, static_cast<uint16_t>(h), "");
        }
        EXPECT_EQ(db.find_avail(c.count, c.from_top), c.expected)
            << "count " << c.count << (c.from_top ? " from the top" : " from the bottom")
            << " with " << c.used.size() << " used ranges";
    }
}

TEST(AttributeDatabase, WhatACallbackMayStillReadIsFreedOnlyAfterItReturns) {
    AttributeDatabase db;
    attribute* deleted = add_text(db, 1, "deleted");
    attribute* updated = add_text(db, 2, "first value");
    attribute* cleared = add_text(db, 3, "dropped with the database");
    {
        AttributeDatabase::CallbackScope outer(db);
        // Taken before the update, because updated->data points to the new buffer afterwards.
        const uint8_t* old_value = updated->data;
        {
            // Raises the counter to 2. When this scope ends it drops to 1, so the removed record
            // and the replaced buffer must both outlive it.
            AttributeDatabase::CallbackScope inner(db);
            EXPECT_TRUE(db.remove(1));
            db.update(2, nullptr, reinterpret_cast<const uint8_t*>("second"), 6);
        }
        // The inner callback returned, the outer one still runs.
        EXPECT_FALSE(db.contains(deleted));
        // Reads the removed record through its old pointer, which works only because the outer
        // scope still holds it in the retired list.
        EXPECT_EQ(value_text(deleted), "deleted");
        EXPECT_EQ(std::memcmp(old_value, "first value", 11), 0);
        // The record itself was kept by the update, so the same pointer shows the new value while
        // old_value still shows the previous one.
        EXPECT_EQ(value_text(updated), "second");
        // Clearing under a running callback parks the remaining records too, so `cleared` stays
        // readable until the outer scope ends.
        db.clear();
        EXPECT_EQ(value_text(cleared), "dropped with the database");
    }
    EXPECT_EQ(db.size(), 0u);
}

}  // namespace
}  // namespace addons::bluetoothd
