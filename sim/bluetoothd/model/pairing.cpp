#include "pairing.h"

#include <cstdlib>
#include <memory>

#include "address.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

struct PairingRun {
    Daemon& daemon;
    std::string adapter_path;
    std::string address;
    std::string device_path;
    AgentRef agent;
    MessagePtr call;  // CreatePairedDevice, answered at the end
};

Adapter* adapter_of(const PairingRun& run) {
    return run.daemon.adapter_by_path(run.adapter_path);
}

void finish(const std::shared_ptr<PairingRun>& run, Result<void, Failure> outcome) {
    Adapter* adapter = adapter_of(*run);
    RemoteDevice* device = adapter ? adapter->find_device(run->address) : nullptr;
    if (outcome && !device)
        outcome = unexpected(Failure{"org.bluez.Error.Failed", "Device went away"});
    MessagePtr reply;
    if (!outcome) {
        const Failure& failure = outcome.error();
        log_line("pairing with %s failed: %s \"%s\"", run->address.c_str(), failure.name.c_str(),
                 failure.text.c_str());
        reply = error_reply(run->call.get(), failure.name, failure.text);
    } else {
        std::string path = run->daemon.create_device_object(*adapter, *device);
        log_line("pairing with %s succeeded: device %s", run->address.c_str(), path.c_str());
        reply.reset(dbus_message_new_method_return(run->call.get()));
        const char* p = path.c_str();
        if (reply)
            dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID);
    }
    if (adapter) adapter->set_pairing_agent(std::nullopt);
    // The temporary agent is done with: it is released before the pairing call is answered.
    MessagePtr release = new_agent_call(run->agent, "Release");
    run->daemon.call_agent(
        "pairing agent " + run->agent.owner + " " + run->agent.path + ": Release", release.get(),
        nullptr);
    if (reply) run->daemon.bus().send(reply.get());
}

// Judges the agent's reply to the pairing request: a success when the pairing may complete.
Result<void, Failure> judge(const RemoteDevice& device, DBusMessage* reply) {
    const Failure failed{"org.bluez.Error.AuthenticationFailed", "Authentication Failed"};
    if (!reply) return unexpected(failed);
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        return unexpected(pairing_failure_for(dbus_message_get_error_name(reply)));
    }
    bool matches = false;
    switch (device.method) {
    case PairingMethod::kNone: matches = true; break;
    case PairingMethod::kPinCode: {
        const char* pin = nullptr;
        matches =
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &pin, DBUS_TYPE_INVALID) &&
            std::string(dbus_message_get_signature(reply)) == "s" && device.answer == pin;
        break;
    }
    case PairingMethod::kPasskey: {
        dbus_uint32_t passkey = 0;
        matches =
            dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &passkey, DBUS_TYPE_INVALID) &&
            std::string(dbus_message_get_signature(reply)) == "u" &&
            passkey == std::strtoul(device.answer.c_str(), nullptr, 10);
        break;
    }
    case PairingMethod::kConfirmation:
        // An empty method return is the user's yes.
        matches = std::string(dbus_message_get_signature(reply)).empty();
        break;
    }
    if (!matches) return unexpected(failed);
    return {};
}

void ask(const std::shared_ptr<PairingRun>& run) {
    Adapter* adapter = adapter_of(*run);
    RemoteDevice* device = adapter ? adapter->find_device(run->address) : nullptr;
    if (!device) {
        finish(run, unexpected(Failure{"org.bluez.Error.ConnectionAttemptFailed", "Host is down"}));
        return;
    }
    if (device->method == PairingMethod::kNone) {
        finish(run, {});
        return;
    }
    const char* member = device->method == PairingMethod::kPinCode   ? "RequestPinCode"
                         : device->method == PairingMethod::kPasskey ? "RequestPasskey"
                                                                     : "RequestConfirmation";
    MessagePtr request = new_agent_call(run->agent, member);
    const char* path = run->device_path.c_str();
    dbus_message_append_args(request.get(), DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    if (device->method == PairingMethod::kConfirmation) {
        dbus_uint32_t number =
            static_cast<dbus_uint32_t>(std::strtoul(device->answer.c_str(), nullptr, 10));
        dbus_message_append_args(request.get(), DBUS_TYPE_UINT32, &number, DBUS_TYPE_INVALID);
    }
    RemoteDevice expected = *device;
    run->daemon.call_agent(
        "pairing agent " + run->agent.owner + " " + run->agent.path + ": " + member, request.get(),
        [run, expected](DBusMessage* reply) {
            if (reply && dbus_message_is_error(reply, DBUS_ERROR_NO_REPLY)) {
                // The agent did not answer in time: it is told to drop its request.
                MessagePtr cancel = new_agent_call(run->agent, "Cancel");
                run->daemon.call_agent(
                    "pairing agent " + run->agent.owner + " " + run->agent.path + ": Cancel",
                    cancel.get(), nullptr);
            }
            finish(run, judge(expected, reply));
        });
}

}  // namespace

Failure pairing_failure_for(const std::string& agent_error_name) {
    if (agent_error_name == "org.bluez.Error.Rejected") {
        return {"org.bluez.Error.AuthenticationRejected", "Authentication Rejected"};
    }
    if (agent_error_name == "org.bluez.Error.Canceled") {
        return {"org.bluez.Error.AuthenticationCanceled", "Authentication Canceled"};
    }
    if (agent_error_name == DBUS_ERROR_NO_REPLY) {
        return {"org.bluez.Error.AuthenticationTimeout", "Authentication Timeout"};
    }
    return {"org.bluez.Error.AuthenticationFailed", "Authentication Failed"};
}

void start_pairing(Daemon& daemon, Adapter& adapter, DBusMessage* call, AgentRef agent,
                   const std::string& address) {
    RemoteDevice* device = adapter.find_device(address);
    auto run = std::make_shared<PairingRun>(PairingRun{
        daemon, adapter.path(), address, adapter.path() + "/" + device_node_name(address), agent,
        MessagePtr(dbus_message_ref(call))});
    adapter.set_pairing_agent(agent);
    log_line("%s: pairing with %s (%s) through agent %s %s, capability \"%s\"",
             adapter.name().c_str(), address.c_str(), pairing_method_name(device->method),
             agent.owner.c_str(), agent.path.c_str(), agent.capability.c_str());
    daemon.loop().add_timer(device->link_delay, [run] { ask(run); });
}

}  // namespace addons::bluetoothd
