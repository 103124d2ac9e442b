#include "sim_gatt.h"

#include <dbus/dbus.h>

namespace addons::sim {

namespace {

constexpr const char kControlPath[] = "/org/bluez/sim";
constexpr const char kControlInterface[] = "org.bluez.sim.Control";
// A reply shorter than this marks the end of a value in read_long, so it has to equal the most
// bytes the daemon returns per read.
constexpr size_t kValueChunk = 22;  // ATT MTU 23 less the opcode

// Builds a control call argument by argument.
class Call {
public:
    explicit Call(const char* member)
        : message_(MethodCall("org.bluez", kControlPath, kControlInterface, member)) {
        dbus_message_iter_init_append(message_.get(), &iter_);
    }
    Call& string(const std::string& text) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &p);
        return *this;
    }
    Call& u16(uint16_t value) {
        dbus_uint16_t v = value;
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT16, &v);
        return *this;
    }
    Call& byte(uint8_t value) {
        unsigned char v = value;
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BYTE, &v);
        return *this;
    }
    Call& bytes(const std::vector<uint8_t>& value) {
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

// Reads a reply field by field; a field of another type reads as zero or empty.
class Reader {
public:
    explicit Reader(DBusMessageIter iter) : iter_(iter) {}
    static Reader of(DBusMessage* message) {
        DBusMessageIter iter;
        dbus_message_iter_init(message, &iter);
        return Reader(iter);
    }
    template <typename T>
    T basic(int type) {
        T value{};
        if (dbus_message_iter_get_arg_type(&iter_) == type)
            dbus_message_iter_get_basic(&iter_, &value);
        dbus_message_iter_next(&iter_);
        return value;
    }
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
    // The reader of each element of an array of structures.
    template <typename F>
    void each_struct(F&& read_one) {
        if (dbus_message_iter_get_arg_type(&iter_) == DBUS_TYPE_ARRAY) {
            DBusMessageIter array;
            dbus_message_iter_recurse(&iter_, &array);
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
                DBusMessageIter entry;
                dbus_message_iter_recurse(&array, &entry);
                Reader fields(entry);
                read_one(fields);
                dbus_message_iter_next(&array);
            }
        }
        dbus_message_iter_next(&iter_);
    }

private:
    DBusMessageIter iter_;
};

// The separator makes the text non-empty even if both parts are empty, so AttResult::ok() is false
// for every failed call.
std::string ControlError(const BusClient::Reply& reply) {
    return reply.error_name + ": " + reply.error_message;
}

}  // namespace

// Keeps a reference, so the daemon object must outlive this one.
SimGatt::SimGatt(SimDaemon& daemon) : daemon_(daemon) {}

BusClient::Reply SimGatt::call(DBusMessage* message, std::chrono::milliseconds limit) {
    return daemon_.control().call(message, limit);
}

std::vector<SimGatt::Attribute> SimGatt::attributes(const std::string& adapter) {
    Call request("ListAttributes");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    std::vector<Attribute> all;
    if (!reply.ok()) return all;
    Reader::of(reply.message.get()).each_struct([&all](Reader& r) {
        Attribute a;
        a.handle = r.basic<dbus_uint16_t>(DBUS_TYPE_UINT16);
        a.type = r.string();
        a.read_req = r.basic<dbus_int32_t>(DBUS_TYPE_INT32);
        a.write_req = r.basic<dbus_int32_t>(DBUS_TYPE_INT32);
        a.value = r.bytes();
        a.read_cb = r.string();
        a.write_cb = r.string();
        a.cb_data = r.basic<dbus_uint64_t>(DBUS_TYPE_UINT64);
        all.push_back(std::move(a));
    });
    return all;
}

SimGatt::AttResult SimGatt::read(const std::string& adapter, const std::string& address,
                                 uint16_t handle, uint16_t offset,
                                 std::chrono::milliseconds limit) {
    Call request("ReadAttribute");
    request.string(adapter).string(address).u16(handle).u16(offset);
    BusClient::Reply reply = call(request.get(), limit);
    AttResult result;
    if (!reply.ok()) {
        result.control_error = ControlError(reply);
        return result;
    }
    Reader r = Reader::of(reply.message.get());
    result.error = r.basic<unsigned char>(DBUS_TYPE_BYTE);
    result.value = r.bytes();
    return result;
}

SimGatt::AttResult SimGatt::write(const std::string& adapter, const std::string& address,
                                  uint16_t handle, const std::vector<uint8_t>& value,
                                  std::chrono::milliseconds limit) {
    Call request("WriteAttribute");
    request.string(adapter).string(address).u16(handle).bytes(value);
    BusClient::Reply reply = call(request.get(), limit);
    AttResult result;
    if (!reply.ok()) {
        result.control_error = ControlError(reply);
        return result;
    }
    result.error = Reader::of(reply.message.get()).basic<unsigned char>(DBUS_TYPE_BYTE);
    return result;
}

// A 50-byte value takes reads of 22, 22 and 6 bytes at offsets 0, 22 and 44. A 44-byte value also
// needs the read at 44, because a full second reply does not show that the value has ended.
SimGatt::AttResult SimGatt::read_long(const std::string& adapter, const std::string& address,
                                      uint16_t handle) {
    AttResult all;
    // Offsets are 16-bit: no value can be longer than the last offset plus one reply.
    for (uint32_t offset = 0; offset <= 0xFFFF; offset += kValueChunk) {
        // The cast loses nothing, as the loop stops above 0xFFFF. The counter itself is 32 bits
        // wide because after 65516 comes 65538, which in 16 bits would wrap to 2 and go on.
        AttResult part = read(adapter, address, handle, static_cast<uint16_t>(offset));
        if (!part.ok()) {
            // The failed part carries the error; the bytes read before it are handed back with it.
            part.value = std::move(all.value);
            return part;
        }
        all.value.insert(all.value.end(), part.value.begin(), part.value.end());
        if (part.value.size() < kValueChunk) break;
    }
    return all;
}

BusClient::Reply SimGatt::set_client_config(const std::string& adapter, const std::string& address,
                                            uint16_t ccc_handle, uint16_t value) {
    Call request("SetClientConfig");
    request.string(adapter).string(address).u16(ccc_handle).u16(value);
    return call(request.get());
}

BusClient::Reply SimGatt::set_indication_status(const std::string& adapter,
                                                const std::string& address, uint8_t status) {
    Call request("SetIndicationStatus");
    request.string(adapter).string(address).byte(status);
    return call(request.get());
}

std::vector<SimGatt::Delivery> SimGatt::deliveries(const std::string& adapter) {
    Call request("Deliveries");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    std::vector<Delivery> all;
    if (!reply.ok()) return all;
    Reader::of(reply.message.get()).each_struct([&all](Reader& r) {
        Delivery d;
        d.address = r.string();
        d.kind = r.string();
        d.handle = r.basic<dbus_uint16_t>(DBUS_TYPE_UINT16);
        d.value = r.bytes();
        all.push_back(std::move(d));
    });
    return all;
}

BusClient::Reply SimGatt::clear_deliveries(const std::string& adapter) {
    Call request("ClearDeliveries");
    request.string(adapter);
    return call(request.get());
}

std::optional<SimGatt::ServerState> SimGatt::server(const std::string& adapter) {
    Call request("GattServer");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    if (!reply.ok()) return std::nullopt;
    Reader r = Reader::of(reply.message.get());
    ServerState state;
    state.state = r.string();
    state.invalidations = r.basic<dbus_uint32_t>(DBUS_TYPE_UINT32);
    r.each_struct([&state](Reader& e) {
        Sdp sdp;
        sdp.record = e.basic<dbus_uint32_t>(DBUS_TYPE_UINT32);
        sdp.service = e.basic<dbus_uint16_t>(DBUS_TYPE_UINT16);
        sdp.name = e.string();
        state.sdp.push_back(std::move(sdp));
    });
    return state;
}

}  // namespace addons::sim
