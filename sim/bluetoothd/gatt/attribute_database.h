#pragma once
// One adapter's attribute database. The daemon owns every attribute record: each is one
// heap-allocated `struct attribute` whose address stays the same until the record is deleted, so
// a plug-in may keep the pointer that the add returned and set its callbacks in it. The value
// buffer belongs to the record; an update replaces it.
//
// A plug-in callback may delete or replace the very record it runs on (or the whole database).
// While any callback runs (see CallbackScope), deleted records and replaced value buffers are
// kept aside and freed only when the outermost callback has returned.
// Single-threaded: everything runs on the main loop.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "btd_plugin.h"

namespace addons::bluetoothd {

class AttributeDatabase {
public:
    AttributeDatabase();
    ~AttributeDatabase();
    AttributeDatabase(const AttributeDatabase&) = delete;
    AttributeDatabase& operator=(const AttributeDatabase&) = delete;

    // A new record with a copy of `type` and of the `len` bytes at `value`; null for handle 0
    // or a handle already in use.
    attribute* add(uint16_t handle, const bt_uuid_t& type, int read_reqs, int write_reqs,
                   const uint8_t* value, size_t len);
    // Keeps the record, gives it a copy of the new value (and of `type` when not null); null
    // when no record has that handle.
    attribute* update(uint16_t handle, const bt_uuid_t* type, const uint8_t* value, size_t len);
    bool remove(uint16_t handle);
    void clear();

    attribute* find(uint16_t handle) const;
    // Whether `record` is one of the live records (not deleted, not dropped with the database).
    bool contains(const attribute* record) const;
    size_t size() const { return records_.size(); }
    // The live records in handle order.
    std::vector<const attribute*> records() const;

    // The first handle of `count` consecutive free handles in 0x0001..0xFFFF: the lowest such
    // run, or with `from_top` the highest one. 0 when `count` is 0 or no run is long enough.
    uint16_t find_avail(uint16_t count, bool from_top) const;

    // Held by whoever calls a plug-in's attribute callback, for as long as the callback runs.
    class CallbackScope {
    public:
        explicit CallbackScope(AttributeDatabase& database);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        AttributeDatabase& database_;
    };

private:
    struct Record;
    void retire(std::unique_ptr<Record> record);

    std::map<uint16_t, std::unique_ptr<Record>> records_;
    // What callbacks may still be looking at, freed once none runs.
    std::vector<std::unique_ptr<Record>> retired_records_;
    std::vector<std::unique_ptr<uint8_t[]>> retired_values_;
    int callbacks_running_ = 0;
};

}  // namespace addons::bluetoothd
