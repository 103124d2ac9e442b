// "org.bluez.Device" on every device object that pairing or a connection created.
#include "daemon.h"
#include "properties.h"

namespace addons::bluetoothd {

// Builds the table for one device. The handler keeps the adapter path and the address by value and
// looks both up on each call, so it holds no pointer that a removal could leave dangling.
InterfaceTable device_interface(Daemon& daemon, const std::string& adapter_path,
                                const std::string& address) {
    InterfaceTable device{kDeviceInterface, {}, {{"PropertyChanged", "sv"}}};
    device.methods.push_back(
        {"GetProperties", "", "a{sv}", [&daemon, adapter_path, address](DBusMessage* call) {
             Adapter* adapter = daemon.adapter_by_path(adapter_path);
             RemoteDevice* remote = adapter ? adapter->find_device(address) : nullptr;
             if (!remote) {
                 return error_reply(call, "org.bluez.Error.DoesNotExist", "Device does not exist");
             }
             MessagePtr reply(dbus_message_new_method_return(call));
             // The reply is null when libdbus runs out of memory; it is then returned as it is,
             // without properties.
             if (reply) {
                 append_properties(reply.get(), {{"Address", remote->address},
                                                 {"Paired", remote->paired},
                                                 {"Connected", remote->connected}});
             }
             return reply;
         }});
    return device;
}

}  // namespace addons::bluetoothd
