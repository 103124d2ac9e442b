#pragma once
// Clients' side of the GATT control methods: a call to "org.bluez.sim.Control" built argument by
// argument, and a reader of the reply field by field. Shared by the SimGatt harness and
// bluetoothd-sim-ctl; sending is theirs.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbus_handles.h"

namespace addons::bluetoothd {

class ControlCall {
public:
    explicit ControlCall(const char* member)
        : message_(dbus_message_new_method_call("org.bluez", "/org/bluez/sim",
                                                "org.bluez.sim.Control", member)) {
        dbus_message_iter_init_append(message_.get(), &iter_);
    }
    ControlCall& string(const std::string& text) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &p);
        return *this;
    }
    ControlCall& u16(uint16_t value) {
        dbus_uint16_t v = value;
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT16, &v);
        return *this;
    }
    ControlCall& byte(uint8_t value) {
        unsigned char v = value;
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BYTE, &v);
        return *this;
    }
    ControlCall& bytes(const std::vector<uint8_t>& value) {
        static const uint8_t kNone = 0;
        const uint8_t* p = value.empty() ? &kNone : value.data();
        DBusMessageIter array;
        dbus_message_iter_open_container(&iter_, DBUS_TYPE_ARRAY, "y", &array);
        dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p,
                                             static_cast<int>(value.size()));
        dbus_message_iter_close_container(&iter_, &array);
        return *this;
    }
    DBusMessage* get() const { return message_.get(); }

private:
    MessagePtr message_;
    DBusMessageIter iter_;
};

// A field of another type than asked for reads as zero or empty.
class ReplyReader {
public:
    explicit ReplyReader(DBusMessage* message) { dbus_message_iter_init(message, &iter_); }

    template <typename T>
    T basic(int type) {
        T value{};
        if (dbus_message_iter_get_arg_type(&iter_) == type)
            dbus_message_iter_get_basic(&iter_, &value);
        dbus_message_iter_next(&iter_);
        return value;
    }
    uint8_t byte() { return basic<unsigned char>(DBUS_TYPE_BYTE); }
    uint16_t u16() { return basic<dbus_uint16_t>(DBUS_TYPE_UINT16); }
    int32_t i32() { return basic<dbus_int32_t>(DBUS_TYPE_INT32); }
    uint32_t u32() { return basic<dbus_uint32_t>(DBUS_TYPE_UINT32); }
    uint64_t u64() { return basic<dbus_uint64_t>(DBUS_TYPE_UINT64); }
    std::string string() {
        const char* text = basic<const char*>(DBUS_TYPE_STRING);
        return text ? text : "";
    }
    std::vector<uint8_t> bytes() {
        std::vector<uint8_t> value;
        if (dbus_message_iter_get_arg_type(&iter_) == DBUS_TYPE_ARRAY &&
            dbus_message_iter_get_element_type(&iter_) == DBUS_TYPE_BYTE) {
            DBusMessageIter array;
            dbus_message_iter_recurse(&iter_, &array);
            const uint8_t* data = nullptr;
            int len = 0;
            dbus_message_iter_get_fixed_array(&array, &data, &len);
            if (len > 0) value.assign(data, data + len);
        }
        dbus_message_iter_next(&iter_);
        return value;
    }
    // Calls `read_one` with a reader of each structure of an array.
    template <typename F>
    void each_struct(F&& read_one) {
        if (dbus_message_iter_get_arg_type(&iter_) == DBUS_TYPE_ARRAY) {
            DBusMessageIter array;
            dbus_message_iter_recurse(&iter_, &array);
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
                ReplyReader fields;
                dbus_message_iter_recurse(&array, &fields.iter_);
                read_one(fields);
                dbus_message_iter_next(&array);
            }
        }
        dbus_message_iter_next(&iter_);
    }

private:
    ReplyReader() = default;
    DBusMessageIter iter_;
};

}  // namespace addons::bluetoothd
