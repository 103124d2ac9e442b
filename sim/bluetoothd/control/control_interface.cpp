/*
 * Builds the table of control methods with which a D-Bus client adds, removes and queries adapters
 * and devices and has their agents called. The object layer has matched the signature before a
 * handler runs, so handlers read their arguments directly, look up the adapter by pattern and pass
 * the work to the daemon. Most answer at once; the agent methods keep the call, return null and
 * send the answer when the agent's reply arrives. The handlers hold the daemon by reference, so it
 * must outlive the table and the agent calls still waiting.
 */
#include "control_interface.h"

#include "address.h"
#include "device_control.h"
#include "gatt_control.h"
#include "log.h"

namespace addons::bluetoothd {

namespace {

// Null when out of memory, which is why callers test it before appending results.
MessagePtr empty_reply(DBusMessage* call) {
    return MessagePtr(dbus_message_new_method_return(call));
}

// A call kept for a deferred reply by a callback (which must be copyable).
using SharedMessage = std::shared_ptr<DBusMessage>;
// The added reference keeps the call alive after its handler returns; the deleter drops it when
// the last copy of the callback goes.
SharedMessage share(DBusMessage* call) {
    return SharedMessage(dbus_message_ref(call), dbus_message_unref);
}

MessagePtr no_such_adapter(DBusMessage* call) {
    return error_reply(call, "org.bluez.Error.NoSuchAdapter", "No such adapter");
}

MessagePtr failure_reply(DBusMessage* call, const Failure& failure) {
    return error_reply(call, failure.name, failure.text);
}

// The iterator must stand on an array of strings. It is not moved, and the texts are copied, so
// the result does not depend on the message. An empty array gives an empty vector.
std::vector<std::string> read_strings(DBusMessageIter* iter) {
    std::vector<std::string> texts;
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&array, &text);
        texts.push_back(text);
        dbus_message_iter_next(&array);
    }
    return texts;
}

// The answer of CallAgent: (error name, error text, reply arguments as texts); the error name is
// empty when the agent sent a method return.
MessagePtr outcome_reply(DBusMessage* call, DBusMessage* agent_reply) {
    MessagePtr reply = empty_reply(call);
    if (!reply) return reply;
    std::string name;
    std::string text;
    std::vector<std::string> values;
    // No reply at all is reported under the same name as a time-out.
    if (!agent_reply) {
        name = DBUS_ERROR_NO_REPLY;
    } else if (dbus_message_get_type(agent_reply) == DBUS_MESSAGE_TYPE_ERROR) {
        name = dbus_message_get_error_name(agent_reply);
        const char* message = nullptr;
        // An error need not carry a message. If its first argument is not a string, the text stays
        // empty.
        if (dbus_message_get_args(agent_reply, nullptr, DBUS_TYPE_STRING, &message,
                                  DBUS_TYPE_INVALID)) {
            text = message;
        }
    } else {
        values = describe_arguments(agent_reply);
    }
    DBusMessageIter iter;
    DBusMessageIter array;
    dbus_message_iter_init_append(reply.get(), &iter);
    const char* p = name.c_str();
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p);
    // The pointer can be used again because the append copies the text into the message.
    p = text.c_str();
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &p);
    // The array is written even when it has no elements, as the reply must keep the signature
    // "ssas".
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "s", &array);
    for (const auto& value : values) {
        p = value.c_str();
        dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p);
    }
    dbus_message_iter_close_container(&iter, &array);
    return reply;
}

// CallAgent and CallPairingAgent: (adapter, member, signature, arguments as texts).
MessagePtr call_some_agent(Daemon& daemon, DBusMessage* call, bool pairing) {
    DBusMessageIter iter;
    dbus_message_iter_init(call, &iter);
    const char* fields[3] = {};
    // Reads adapter pattern, member and signature, and leaves the iterator on the array that
    // read_strings expects. The pointers lead into the call message and hold as long as it does.
    for (const char*& field : fields) {
        dbus_message_iter_get_basic(&iter, &field);
        dbus_message_iter_next(&iter);
    }
    std::vector<std::string> texts = read_strings(&iter);
    Adapter* adapter = daemon.find_adapter(fields[0]);
    if (!adapter) return no_such_adapter(call);
    const auto& agent = pairing ? adapter->pairing_agent() : adapter->agent();
    if (!agent) {
        return error_reply(call, "org.bluez.Error.DoesNotExist",
                           pairing ? "No pairing in progress" : "No agent registered");
    }
    std::string error;
    MessagePtr agent_call = build_agent_call(*agent, fields[1], fields[2], texts, &error);
    // The texts come from the caller and may not fit the given signature; build_agent_call then
    // yields null and its explanation goes back in the error.
    if (!agent_call) return error_reply(call, "org.bluez.Error.InvalidArguments", error);
    // A one-line description of the call, for example "hci0: agent :1.5 /agent: Cancel", followed
    // by the argument texts.
    std::string what = adapter->name() + (pairing ? ": pairing agent " : ": agent ") +
                       agent->owner + " " + agent->path + ": " + fields[1];
    for (const auto& text : texts) what += " " + text;
    SharedMessage pending_call = share(call);
    // The callback holds the control call itself, since this function has returned by the time the
    // agent answers.
    daemon.call_agent(what, agent_call.get(), [&daemon, pending_call](DBusMessage* reply) {
        MessagePtr outcome = outcome_reply(pending_call.get(), reply);
        if (outcome) daemon.bus().send(outcome.get());
    });
    // Null tells dispatch that the reply comes later, so it sends nothing now.
    return MessagePtr();
}

}  // namespace

// `leave` is copied into the handler of Leave, so the caller's function object need not live on.
InterfaceTable control_interface(Daemon& daemon, std::function<void()> leave) {
    InterfaceTable control{kControlInterface, {}, {}};
    auto& m = control.methods;

    m.push_back({"AddAdapter", "ss", "o", [&daemon](DBusMessage* call) {
                     const char* name = nullptr;
                     const char* address = nullptr;
                     // The strings point into the call message and must not be freed. No error
                     // object is passed because the signature "ss" has already been matched.
                     dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                           &address, DBUS_TYPE_INVALID);
                     auto added = daemon.add_adapter(name, address);
                     if (!added) return failure_reply(call, added.error());
                     Adapter* adapter = *added;
                     MessagePtr reply = empty_reply(call);
                     const char* p = adapter->path().c_str();
                     if (reply)
                         dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &p,
                                                  DBUS_TYPE_INVALID);
                     return reply;
                 }});

    m.push_back({"RemoveAdapter", "s", "", [&daemon](DBusMessage* call) {
                     const char* pattern = nullptr;
                     dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern,
                                           DBUS_TYPE_INVALID);
                     Adapter* adapter = daemon.find_adapter(pattern);
                     if (!adapter) return no_such_adapter(call);
                     // The adapter pointer must not be used after this; the reply is made from the
                     // call alone.
                     daemon.remove_adapter(adapter);
                     return empty_reply(call);
                 }});

    m.push_back(
        {"AddDevice", "ssssu", "", [&daemon](DBusMessage* call) {
             const char *pattern = nullptr, *address = nullptr, *method = nullptr,
                        *answer = nullptr;
             dbus_uint32_t delay_ms = 0;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_STRING,
                                   &address, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &answer,
                                   DBUS_TYPE_UINT32, &delay_ms, DBUS_TYPE_INVALID);
             Adapter* adapter = daemon.find_adapter(pattern);
             if (!adapter) return no_such_adapter(call);
             auto canonical = canonical_address(address);
             auto pairing = parse_pairing_method(method);
             // Both texts are parsed before a device is built, so a bad request changes nothing.
             // If both are wrong, the address is the one reported.
             if (!canonical || !pairing) {
                 return error_reply(call, "org.bluez.Error.InvalidArguments",
                                    !canonical ? "Invalid address" : "Unknown pairing method");
             }
             RemoteDevice device;
             device.address = *canonical;
             device.method = *pairing;
             device.answer = answer;
             // The delay arrives in milliseconds: 1500 means one and a half seconds.
             device.link_delay = std::chrono::milliseconds(delay_ms);
             auto added = daemon.add_device(*adapter, std::move(device));
             if (!added) return failure_reply(call, added.error());
             return empty_reply(call);
         }});

    m.push_back({"RemoveDevice", "ss", "", [&daemon](DBusMessage* call) {
                     const char *pattern = nullptr, *address = nullptr;
                     dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern,
                                           DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
                     Adapter* adapter = daemon.find_adapter(pattern);
                     if (!adapter) return no_such_adapter(call);
                     auto canonical = canonical_address(address);
                     auto removed =
                         daemon.remove_device(*adapter, canonical ? *canonical : address);
                     if (!removed) return failure_reply(call, removed.error());
                     return empty_reply(call);
                 }});

    m.push_back(
        {"GetAgent", "s", "sos", [&daemon](DBusMessage* call) {
             const char* pattern = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
             Adapter* adapter = daemon.find_adapter(pattern);
             if (!adapter) return no_such_adapter(call);
             // Tested before the agent is read below, as an adapter may have none.
             if (!adapter->agent()) {
                 return error_reply(call, "org.bluez.Error.DoesNotExist", "No agent registered");
             }
             MessagePtr reply = empty_reply(call);
             // These point into the adapter's agent, which nothing changes before they are copied
             // into the reply.
             const char* owner = adapter->agent()->owner.c_str();
             const char* path = adapter->agent()->path.c_str();
             const char* capability = adapter->agent()->capability.c_str();
             if (reply) {
                 dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &owner,
                                          DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_STRING,
                                          &capability, DBUS_TYPE_INVALID);
             }
             return reply;
         }});

    m.push_back({"GetDevice", "ss", "ob", [&daemon](DBusMessage* call) {
                     const char *pattern = nullptr, *address = nullptr;
                     dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern,
                                           DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
                     Adapter* adapter = daemon.find_adapter(pattern);
                     if (!adapter) return no_such_adapter(call);
                     auto canonical = canonical_address(address);
                     // An address that cannot be parsed is treated like one that is not known, so
                     // both give the same DoesNotExist answer.
                     RemoteDevice* device = canonical ? adapter->find_device(*canonical) : nullptr;
                     if (!device)
                         return error_reply(call, "org.bluez.Error.DoesNotExist",
                                            "Device does not exist");
                     MessagePtr reply = empty_reply(call);
                     // "/" stands for "no object yet" (neither paired nor connected).
                     const char* path = device->published ? device->path.c_str() : "/";
                     // Widened to dbus_bool_t because the append below reads 32 bits through the
                     // pointer.
                     dbus_bool_t paired = device->paired;
                     if (reply) {
                         dbus_message_append_args(reply.get(), DBUS_TYPE_OBJECT_PATH, &path,
                                                  DBUS_TYPE_BOOLEAN, &paired, DBUS_TYPE_INVALID);
                     }
                     return reply;
                 }});

    // Takes four arguments, the last an array ("as"), and returns an error name, an error text and
    // the agent's values. CallPairingAgent has the same form, so a client can treat their answers
    // alike.
    m.push_back({"CallAgent", "sssas", "ssas",
                 [&daemon](DBusMessage* call) { return call_some_agent(daemon, call, false); }});
    m.push_back({"CallPairingAgent", "sssas", "ssas",
                 [&daemon](DBusMessage* call) { return call_some_agent(daemon, call, true); }});

    m.push_back(
        {"ReleaseAgent", "s", "ssas", [&daemon](DBusMessage* call) {
             const char* pattern = nullptr;
             dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &pattern, DBUS_TYPE_INVALID);
             Adapter* adapter = daemon.find_adapter(pattern);
             if (!adapter) return no_such_adapter(call);
             // Kept before the release is tried, since the callback needs the call by the time the
             // agent's reply comes.
             SharedMessage pending_call = share(call);
             bool sent =
                 daemon.release_agent(*adapter, [&daemon, pending_call](DBusMessage* reply) {
                     MessagePtr outcome = outcome_reply(pending_call.get(), reply);
                     if (outcome) daemon.bus().send(outcome.get());
                 });
             // With false the error goes out now, so release_agent must not run the callback as
             // well, or the call would be answered twice.
             if (!sent)
                 return error_reply(call, "org.bluez.Error.DoesNotExist", "No agent registered");
             return MessagePtr();
         }});

    m.push_back({"Leave", "", "", [leave](DBusMessage* call) {
                     log_line("leaving the bus");
                     // Runs before the reply is built here and sent by dispatch, so `leave` must
                     // not tear down the connection or the object layer itself; it can only
                     // arrange for that to happen after this call.
                     leave();
                     return empty_reply(call);
                 }});
    // These methods join the same interface, so their names must differ from those above: within
    // one table dispatch takes the last entry with a matching name, and a repeated name would hide
    // the earlier handler.
    for (auto& entry : device_control_methods(daemon)) m.push_back(std::move(entry));
    for (auto& entry : gatt_control_methods(daemon)) m.push_back(std::move(entry));
    return control;
}

}  // namespace addons::bluetoothd
