/*
 * Keeps attribute records in a map from handle to heap-allocated record, so a record's address
 * holds while others come and go. Adding and updating copy the caller's bytes; removing and
 * clearing take records out of the map and pass them to retire. The counter callbacks_running_
 * decides whether what was taken out or replaced is freed at once or parked in the retired lists,
 * which the last CallbackScope to end empties. find_avail relies on the map's ascending order to
 * measure gaps.
 */
#include "gatt/attribute_database.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace addons::bluetoothd {

namespace {

// Never null, not even for an empty value: plug-ins may hand `data` to functions that reject a
// null pointer whatever the length.
std::unique_ptr<uint8_t[]> copy_value(const uint8_t* value, size_t len) {
    auto copy = std::make_unique<uint8_t[]>(std::max<size_t>(len, 1));
    // memcpy must not be given a null pointer even for zero bytes, and a null `value` with length
    // 0 is accepted.
    if (len != 0) std::memcpy(copy.get(), value, len);
    return copy;
}

}  // namespace

struct AttributeDatabase::Record {
    attribute attr{};
    std::unique_ptr<uint8_t[]> value;

    // Returns the buffer it replaced.
    std::unique_ptr<uint8_t[]> set_value(const uint8_t* bytes, size_t len) {
        // The new copy is made before the old buffer is given up, so `bytes` may point into the
        // current value.
        std::unique_ptr<uint8_t[]> old = std::exchange(value, copy_value(bytes, len));
        attr.data = value.get();
        attr.len = static_cast<int>(len);
        return old;
    }
};

AttributeDatabase::AttributeDatabase() = default;

// Defined here, where Record is complete, because destroying the map's unique_ptrs needs the full
// type.
AttributeDatabase::~AttributeDatabase() = default;

attribute* AttributeDatabase::add(uint16_t handle, const bt_uuid_t& type, int read_reqs,
                                  int write_reqs, const uint8_t* value, size_t len) {
    if (handle == 0 || records_.count(handle) != 0) return nullptr;
    auto record = std::make_unique<Record>();
    record->attr.handle = handle;
    record->attr.uuid = type;
    record->attr.read_reqs = read_reqs;
    record->attr.write_reqs = write_reqs;
    record->set_value(value, len);
    attribute* added = &record->attr;
    records_.emplace(handle, std::move(record));
    return added;
}

attribute* AttributeDatabase::update(uint16_t handle, const bt_uuid_t* type, const uint8_t* value,
                                     size_t len) {
    auto it = records_.find(handle);
    if (it == records_.end()) return nullptr;
    Record& record = *it->second;
    if (type) record.attr.uuid = *type;
    std::unique_ptr<uint8_t[]> old = record.set_value(value, len);
    // Outside a callback the old buffer is freed on return, so an earlier copy of attr.data
    // dangles then.
    if (callbacks_running_ > 0) retired_values_.push_back(std::move(old));
    return &record.attr;
}

bool AttributeDatabase::remove(uint16_t handle) {
    auto it = records_.find(handle);
    if (it == records_.end()) return false;
    std::unique_ptr<Record> record = std::move(it->second);
    records_.erase(it);
    retire(std::move(record));
    return true;
}

void AttributeDatabase::clear() {
    std::map<uint16_t, std::unique_ptr<Record>> dropped;
    dropped.swap(records_);
    for (auto& entry : dropped) retire(std::move(entry.second));
}

void AttributeDatabase::retire(std::unique_ptr<Record> record) {
    // With no callback running, the record is not stored and dies with the parameter.
    if (callbacks_running_ > 0) retired_records_.push_back(std::move(record));
}

attribute* AttributeDatabase::find(uint16_t handle) const {
    auto it = records_.find(handle);
    return it == records_.end() ? nullptr : &it->second->attr;
}

bool AttributeDatabase::contains(const attribute* record) const {
    if (!record) return false;
    auto it = records_.find(record->handle);
    return it != records_.end() && &it->second->attr == record;
}

std::vector<const attribute*> AttributeDatabase::records() const {
    std::vector<const attribute*> all;
    all.reserve(records_.size());
    for (const auto& entry : records_) all.push_back(&entry.second->attr);
    return all;
}

uint16_t AttributeDatabase::find_avail(uint16_t count, bool from_top) const {
    if (count == 0) return 0;
    // Free handles lie between used ones; handle 0 is never used and never given out.
    if (!from_top) {
        // 32 bits wide, because it becomes 0x10000 when handle 0xFFFF is used; the check after the
        // loop then sees no room. With 1-7 and 0x10-0x13 used and a count of 8, it reaches 8, and
        // 0x10 - 8 = 8 is just enough.
        uint32_t start = 1;
        for (const auto& entry : records_) {
            if (entry.first - start >= count) return static_cast<uint16_t>(start);
            start = entry.first + 1u;
        }
        return 0x10000u - start >= count ? static_cast<uint16_t>(start) : 0;
    }
    uint32_t end = 0xFFFF;  // the last free handle of the run being looked at
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (end >= it->first && end - it->first >= count) {
            return static_cast<uint16_t>(end - count + 1);
        }
        // Cannot wrap, since add refuses handle 0. With 0xFFF0-0xFFFE used and a count of 2, `end`
        // falls to 0xFFEF and the result is 0xFFEE.
        end = it->first - 1u;
    }
    return end >= count ? static_cast<uint16_t>(end - count + 1) : 0;
}

AttributeDatabase::CallbackScope::CallbackScope(AttributeDatabase& database) : database_(database) {
    ++database_.callbacks_running_;
}

AttributeDatabase::CallbackScope::~CallbackScope() {
    // Scopes nest, so an inner one ending leaves the counter above zero and frees nothing.
    if (--database_.callbacks_running_ == 0) {
        database_.retired_records_.clear();
        database_.retired_values_.clear();
    }
}

}  // namespace addons::bluetoothd
