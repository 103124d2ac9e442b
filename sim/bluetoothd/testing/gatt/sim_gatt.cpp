#include "gatt/sim_gatt.h"

#include <dbus/dbus.h>

#include "control_message.h"

namespace addons::sim {

namespace {

using addons::bluetoothd::ControlCall;
using addons::bluetoothd::ReplyReader;

constexpr size_t kValueChunk = 22;  // ATT MTU 23 less the opcode

std::string control_error(const BusClient::Reply& reply) {
    return reply.error_name + ": " + reply.error_message;
}

}  // namespace

SimGatt::SimGatt(SimDaemon& daemon) : daemon_(daemon) {}

BusClient::Reply SimGatt::call(DBusMessage* message, std::chrono::milliseconds limit) {
    return daemon_.control().call(message, limit);
}

std::vector<SimGatt::Attribute> SimGatt::attributes(const std::string& adapter) {
    ControlCall request("ListAttributes");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    std::vector<Attribute> all;
    if (!reply.ok()) return all;
    ReplyReader(reply.message.get()).each_struct([&all](ReplyReader& r) {
        Attribute a;
        a.handle = r.u16();
        a.type = r.string();
        a.read_req = r.i32();
        a.write_req = r.i32();
        a.value = r.bytes();
        a.read_cb = r.string();
        a.write_cb = r.string();
        a.cb_data = r.u64();
        all.push_back(std::move(a));
    });
    return all;
}

SimGatt::AttResult SimGatt::read(const std::string& adapter, const std::string& address,
                                 uint16_t handle, uint16_t offset,
                                 std::chrono::milliseconds limit) {
    ControlCall request("ReadAttribute");
    request.string(adapter).string(address).u16(handle).u16(offset);
    BusClient::Reply reply = call(request.get(), limit);
    AttResult result;
    if (!reply.ok()) {
        result.control_error = control_error(reply);
        return result;
    }
    ReplyReader r(reply.message.get());
    result.error = r.byte();
    result.value = r.bytes();
    return result;
}

SimGatt::AttResult SimGatt::write(const std::string& adapter, const std::string& address,
                                  uint16_t handle, const std::vector<uint8_t>& value,
                                  std::chrono::milliseconds limit) {
    ControlCall request("WriteAttribute");
    request.string(adapter).string(address).u16(handle).bytes(value);
    BusClient::Reply reply = call(request.get(), limit);
    AttResult result;
    if (!reply.ok()) {
        result.control_error = control_error(reply);
        return result;
    }
    result.error = ReplyReader(reply.message.get()).byte();
    return result;
}

SimGatt::AttResult SimGatt::read_long(const std::string& adapter, const std::string& address,
                                      uint16_t handle) {
    AttResult all;
    // Offsets are 16-bit: no value can be longer than the last offset plus one reply.
    for (uint32_t offset = 0; offset <= 0xFFFF; offset += kValueChunk) {
        AttResult part = read(adapter, address, handle, static_cast<uint16_t>(offset));
        if (!part.ok()) {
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
    ControlCall request("SetClientConfig");
    request.string(adapter).string(address).u16(ccc_handle).u16(value);
    return call(request.get());
}

BusClient::Reply SimGatt::set_indication_status(const std::string& adapter,
                                                const std::string& address, uint8_t status) {
    ControlCall request("SetIndicationStatus");
    request.string(adapter).string(address).byte(status);
    return call(request.get());
}

std::vector<SimGatt::Delivery> SimGatt::deliveries(const std::string& adapter) {
    ControlCall request("Deliveries");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    std::vector<Delivery> all;
    if (!reply.ok()) return all;
    ReplyReader(reply.message.get()).each_struct([&all](ReplyReader& r) {
        Delivery d;
        d.address = r.string();
        d.kind = r.string();
        d.handle = r.u16();
        d.value = r.bytes();
        all.push_back(std::move(d));
    });
    return all;
}

BusClient::Reply SimGatt::clear_deliveries(const std::string& adapter) {
    ControlCall request("ClearDeliveries");
    request.string(adapter);
    return call(request.get());
}

std::optional<SimGatt::ServerState> SimGatt::server(const std::string& adapter) {
    ControlCall request("GattServer");
    request.string(adapter);
    BusClient::Reply reply = call(request.get());
    if (!reply.ok()) return std::nullopt;
    ReplyReader r(reply.message.get());
    ServerState state;
    state.state = r.string();
    state.invalidations = r.u32();
    r.each_struct([&state](ReplyReader& e) {
        Sdp sdp;
        sdp.record = e.u32();
        sdp.service = e.u16();
        sdp.name = e.string();
        state.sdp.push_back(std::move(sdp));
    });
    return state;
}

}  // namespace addons::sim
