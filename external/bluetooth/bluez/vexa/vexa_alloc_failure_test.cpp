// Every method of "org.bluez.vexa", its attribute read and write callbacks, the indication result
// and the transmit-power path, and the adapter driver, with the Nth allocation of the plug-in's
// own code failing for N = 1, 2, ... until a run completes without a failure. The plug-in runs in
// the daemon stand-in of this process (FuzzHost); allocations fail only while plug-in code runs
// (the host's IntoPlugin windows), never in the stand-in's work the plug-in calls back.
//
// At every N: no crash, no leak (LeakSanitizer, in the ASan build), the stated failure or the
// whole success; an error or a missing reply leaves the daemon's state as it was, except where a
// method's action cannot be taken back (noted at the sweep).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "adapter.h"
#include "alloc_failure_window.h"
#include "gatt/gatt_server.h"
#include "plugin_alloc_failure_test_fixture.h"
#include "plugin_calls.h"
#include "plugin_fuzz_host.h"
#include "remote_device.h"

namespace addons::plugin_fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kInterface[] = "org.bluez.vexa";
constexpr char kAgentPath[] = "/app/agent";
constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";
constexpr uint16_t kService = 0x0100;  // a primary service declaration
constexpr uint16_t kValue = 0x0102;    // an attribute with callbacks
constexpr uint16_t kCcc = 0x0103;
constexpr uint16_t kSpare = 0x0110;  // added and removed by the sweeps

uint32_t reply_number(DBusMessage* reply) {
    DBusMessageIter args;
    if (!dbus_message_iter_init(reply, &args)) return ~0u;
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT16) {
        dbus_uint16_t value = 0;
        dbus_message_iter_get_basic(&args, &value);
        return value;
    }
    dbus_uint32_t value = ~0u;
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
        dbus_message_iter_get_basic(&args, &value);
    }
    return value;
}

class VexaAllocFailure : public PluginAllocFailureTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartHost(VEXA_PLUGIN_DIR));
        app().set_answer(Answer);
        bluetoothd::set_plugin_call_observer(observe_plugin);
    }

    static FuzzClient& app() { return host_->client(0); }
    static std::string path() { return adapter().path(); }

    // The agent's answers: ReadCB with {9, 9} and status 0, WriteCB with status 0.
    static MessagePtr Answer(DBusMessage* call) {
        MessagePtr reply(dbus_message_new_method_return(call));
        if (dbus_message_has_member(call, "ReadCB")) {
            static const uint8_t kRead[] = {9, 9};
            const uint8_t* bytes = kRead;
            uint8_t status = 0;
            dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, 2,
                                     DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
        } else if (dbus_message_has_member(call, "WriteCB")) {
            uint8_t status = 0;
            dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID);
        } else {
            return nullptr;  // IndicationResult and TxPower want no reply
        }
        return reply;
    }

    static MessagePtr Call(const std::string& on, const char* member) {
        return MessagePtr(
            dbus_message_new_method_call("org.bluez", on.c_str(), kInterface, member));
    }
    static MessagePtr Send(DBusMessage* call) { return host().call(app(), call); }

    // Register once, unarmed, for the sweeps after Register's own.
    static void EnsureRegistered() {
        if (registered_) return;
        MessagePtr call = Call(path(), "Register");
        const char* agent = kAgentPath;
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent, DBUS_TYPE_INVALID);
        MessagePtr reply = Send(call.get());
        ASSERT_EQ(outcome_of(reply.get()), "");
        registered_ = true;
    }
    // Whether the gate lets the application through (InvalidateCache, unarmed).
    static bool Registered() {
        MessagePtr reply = Send(Call(path(), "InvalidateCache").get());
        return outcome_of(reply.get()).empty();
    }

    static MessagePtr AddAttributeCall(uint16_t handle, bool callbacks, uint16_t type = 0xB00B) {
        MessagePtr call = Call(path(), "AddAttribute");
        const uint8_t type_bytes[] = {static_cast<uint8_t>(type & 0xFF),
                                      static_cast<uint8_t>(type >> 8)};
        static const uint8_t kInitial[] = {1, 2, 3};
        const uint8_t* uuid = type_bytes;
        const uint8_t* value = kInitial;
        dbus_uint32_t none = 0;
        dbus_bool_t with_callbacks = callbacks;
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT16, &handle, DBUS_TYPE_ARRAY,
                                 DBUS_TYPE_BYTE, &uuid, 2, DBUS_TYPE_UINT32, &none,
                                 DBUS_TYPE_UINT32, &none, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value,
                                 3, DBUS_TYPE_BOOLEAN, &with_callbacks, DBUS_TYPE_INVALID);
        return call;
    }
    static void AddUnarmed(uint16_t handle, bool callbacks, uint16_t type = 0xB00B) {
        MessagePtr reply = Send(AddAttributeCall(handle, callbacks, type).get());
        ASSERT_EQ(outcome_of(reply.get()), "");
    }
    static bool Has(uint16_t handle) { return adapter().gatt().database().find(handle) != nullptr; }
    static void RemoveUnarmed(uint16_t handle) {
        MessagePtr call = Call(path(), "RemoveAttribute");
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT16, &handle, DBUS_TYPE_INVALID);
        Send(call.get());
    }

    // The peer, connected over LE, with notifications and indications enabled at kCcc.
    static RemoteDevice& Peer() {
        if (RemoteDevice* peer = adapter().find_device(kPeer)) return *peer;
        RemoteDevice device;
        device.address = kPeer;
        device.link = LinkKind::kLePublic;
        device.tx_power = -7;
        EXPECT_TRUE(host().daemon().add_device(adapter(), device).ok());
        RemoteDevice* peer = adapter().find_device(kPeer);
        host().daemon().connect_device(adapter(), *peer);
        EXPECT_TRUE(host().settle());
        adapter().gatt().client_configs().set(kPeer, kCcc, 0x0003);
        return *peer;
    }

    // SendNotification or SendIndication (without its user value) of the one-byte `byte` at
    // kValue to the peer, with its configuration at kCcc.
    static MessagePtr PushCall(const char* member, uint8_t byte) {
        MessagePtr call = Call(path(), member);
        const char* address = kPeer;
        dbus_uint16_t handle = kValue;
        dbus_uint16_t ccc = kCcc;
        const uint8_t* value = &byte;
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &address, DBUS_TYPE_UINT16, &handle,
                                 DBUS_TYPE_UINT16, &ccc, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value, 1,
                                 DBUS_TYPE_INVALID);
        return call;
    }

    // The agent calls of one member that reached the application since the last look.
    static size_t AgentCalls(const char* member) {
        size_t count = 0;
        for (const MessagePtr& message : app().take_received()) {
            if (dbus_message_has_member(message.get(), member)) ++count;
        }
        return count;
    }

    static MessagePtr RegisterSdpRecordCall(const char* name) {
        MessagePtr call = Call(path(), "RegisterSDPRecord");
        dbus_uint16_t handle = kService;
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT16, &handle, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_INVALID);
        return call;
    }
    static MessagePtr UnregisterSdpRecordCall(uint32_t record) {
        MessagePtr call = Call(path(), "UnregisterSDPRecord");
        dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &record, DBUS_TYPE_INVALID);
        return call;
    }
    // Sweeps RegisterSDPRecord of the service under NAME: a record made for every reply, none
    // without one, and each one made unregistered again (RECORD is 0 after every run).
    static void SweepRegisterSdpRecord(const char* name, size_t records, uint32_t& record) {
        Sweep(
            [&](size_t) {
                MessagePtr reply = Send(RegisterSdpRecordCall(name).get());
                record = returned_or_no_reply(reply.get()) ? reply_number(reply.get()) : 0;
            },
            [&](size_t n, bool hit) {
                EXPECT_TRUE(hit || record != 0) << "N = " << n;
                EXPECT_EQ(adapter().gatt().sdp_records().size(), records + (record != 0 ? 1 : 0))
                    << "N = " << n;
                if (record == 0) return;
                EXPECT_EQ(outcome_of(Send(UnregisterSdpRecordCall(record).get()).get()), "");
                record = 0;
            });
    }

    static bool registered_;
};

bool VexaAllocFailure::registered_ = false;

// First: the registration is for the plug-in's lifetime. A failed Register (the "g_strdup"
// error, or no reply when even that could not be built) leaves the plug-in unregistered.
TEST_F(VexaAllocFailure, Register) {
    ASSERT_FALSE(registered_);
    Sweep(
        [](size_t) {
            if (registered_) return;  // registered despite an earlier failure: nothing to do
            MessagePtr call = Call(path(), "Register");
            const char* agent = kAgentPath;
            dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent, DBUS_TYPE_INVALID);
            MessagePtr reply = Send(call.get());
            const std::string outcome = outcome_of(reply.get());
            if (outcome.empty()) {
                registered_ = true;
                return;
            }
            EXPECT_TRUE(outcome == "org.bluez.Error.Failed" || outcome == kNoReply) << outcome;
        },
        [](size_t n, bool hit) {
            if (!hit) {
                EXPECT_TRUE(registered_) << "N = " << n;
            }
            // A run that hit may succeed only when nothing it needed failed; the registration
            // stays then, and the next run has nothing to do.
            EXPECT_EQ(Registered(), registered_) << "N = " << n;
        });
    EXPECT_TRUE(Registered());
}

TEST_F(VexaAllocFailure, FindAvailable) {
    EnsureRegistered();
    auto call = [] {
        MessagePtr call = Call(path(), "FindAvailable");
        static const uint8_t kUuid[] = {0x00, 0x18};
        const uint8_t* uuid = kUuid;
        dbus_uint16_t count = 4;
        dbus_message_append_args(call.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &uuid, 2,
                                 DBUS_TYPE_UINT16, &count, DBUS_TYPE_INVALID);
        return call;
    };
    MessagePtr reference = Send(call().get());
    ASSERT_EQ(outcome_of(reference.get()), "");
    const uint32_t handle = reply_number(reference.get());
    bool answered = false;
    Sweep(
        [&](size_t) {
            MessagePtr reply = Send(call().get());
            answered = returned_or_no_reply(reply.get());
            if (answered) {
                EXPECT_EQ(reply_number(reply.get()), handle);
            }
        },
        [&](size_t n, bool hit) { EXPECT_TRUE(hit || answered) << "N = " << n; });
}

// The reply is made before the attribute is added: no reply, no attribute.
TEST_F(VexaAllocFailure, AddAttribute) {
    EnsureRegistered();
    bool added = false;
    Sweep(
        [&](size_t) {
            MessagePtr reply = Send(AddAttributeCall(kSpare, true).get());
            added = returned_or_no_reply(reply.get());
        },
        [&](size_t n, bool hit) {
            EXPECT_TRUE(hit || added) << "N = " << n;
            EXPECT_EQ(Has(kSpare), added) << "N = " << n;
            if (added) {
                const attribute* record = adapter().gatt().database().find(kSpare);
                EXPECT_NE(record->read_cb, nullptr);
                RemoveUnarmed(kSpare);
            }
        });
}

TEST_F(VexaAllocFailure, RemoveAttribute) {
    EnsureRegistered();
    bool removed = false;
    // The attribute is put back, unarmed, before each run.
    Sweep(
        [&](size_t) {
            AllocFailureWindows::pause();
            if (!Has(kSpare)) AddUnarmed(kSpare, false);
            HoldMessageCache();
            AllocFailureWindows::resume();
            MessagePtr call = Call(path(), "RemoveAttribute");
            dbus_uint16_t handle = kSpare;
            dbus_message_append_args(call.get(), DBUS_TYPE_UINT16, &handle, DBUS_TYPE_INVALID);
            MessagePtr reply = Send(call.get());
            removed = returned_or_no_reply(reply.get());
        },
        [&](size_t n, bool hit) {
            EXPECT_TRUE(hit || removed) << "N = " << n;
            EXPECT_EQ(Has(kSpare), !removed) << "N = " << n;
        });
    RemoveUnarmed(kSpare);
}

// Notifications cannot be taken back: when the count cannot be sent the caller gets no reply,
// though the peers may have been sent the value.
TEST_F(VexaAllocFailure, SendNotification) {
    EnsureRegistered();
    Peer();
    bool answered = false;
    Sweep(
        [&](size_t) {
            MessagePtr reply = Send(PushCall("SendNotification", 4).get());
            answered = returned_or_no_reply(reply.get());
            if (answered) {
                EXPECT_EQ(reply_number(reply.get()), 1u);
            }
        },
        [&](size_t n, bool hit) { EXPECT_TRUE(hit || answered) << "N = " << n; });
}

// SendIndication and the indication's result: the data the plug-in hands the daemon is freed by
// the one result callback in every case (LeakSanitizer), and IndicationResult reaches the agent
// unless the failure hit on its way.
TEST_F(VexaAllocFailure, SendIndicationAndItsResult) {
    EnsureRegistered();
    Peer();
    AgentCalls("");
    bool answered = false;
    size_t results = 0;
    Sweep(
        [&](size_t) {
            dbus_uint32_t user_value = 7;
            MessagePtr call = PushCall("SendIndication", 5);
            dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &user_value, DBUS_TYPE_INVALID);
            MessagePtr reply = Send(call.get());
            const std::string outcome = outcome_of(reply.get());
            answered = outcome.empty();
            if (answered) {
                EXPECT_EQ(reply_number(reply.get()), 1u);
            } else {
                EXPECT_TRUE(outcome == kNoReply || outcome == "org.bluez.Error.Failed") << outcome;
            }
            EXPECT_TRUE(host().settle());
            results = AgentCalls("IndicationResult");
        },
        [&](size_t n, bool hit) {
            EXPECT_LE(results, 1u) << "N = " << n;
            if (!hit) {
                EXPECT_TRUE(answered) << "N = " << n;
                EXPECT_EQ(results, 1u) << "N = " << n;
            }
        });
}

TEST_F(VexaAllocFailure, InvalidateCache) {
    EnsureRegistered();
    bool answered = false;
    unsigned before = 0;
    Sweep(
        [&](size_t) {
            before = adapter().gatt().invalidations();
            MessagePtr reply = Send(Call(path(), "InvalidateCache").get());
            answered = returned_or_no_reply(reply.get());
        },
        [&](size_t n, bool hit) {
            EXPECT_TRUE(hit || answered) << "N = " << n;
            EXPECT_EQ(adapter().gatt().invalidations(), before + (answered ? 1 : 0)) << "N = " << n;
        });
}

// A record the caller would never learn of is freed again.
TEST_F(VexaAllocFailure, RegisterAndUnregisterSdpRecord) {
    EnsureRegistered();
    if (!Has(kService)) AddUnarmed(kService, false, 0x2800);
    const size_t records = adapter().gatt().sdp_records().size();
    uint32_t record = 0;
    SweepRegisterSdpRecord("Sample service", records, record);

    // UnregisterSDPRecord: the reply is made before the record is freed.
    bool freed = false;
    Sweep(
        [&](size_t) {
            AllocFailureWindows::pause();
            if (record == 0) {
                record = reply_number(Send(RegisterSdpRecordCall("Sample service").get()).get());
            }
            HoldMessageCache();
            AllocFailureWindows::resume();
            MessagePtr reply = Send(UnregisterSdpRecordCall(record).get());
            freed = returned_or_no_reply(reply.get());
            if (freed) record = 0;
        },
        [&](size_t n, bool hit) {
            EXPECT_TRUE(hit || freed) << "N = " << n;
            EXPECT_EQ(adapter().gatt().sdp_records().size(), records + (freed ? 0 : 1))
                << "N = " << n;
        });
}

// A caller other than the registered application: the plug-in's own NotAuthorized error reply,
// or none at all; never a change.
TEST_F(VexaAllocFailure, StrangerIsRefused) {
    EnsureRegistered();
    std::string outcome;
    Sweep(
        [&](size_t) {
            MessagePtr reply = host().call(host().client(1), AddAttributeCall(kSpare, false).get());
            outcome = outcome_of(reply.get());
        },
        [&](size_t n, bool hit) {
            if (!hit) {
                EXPECT_EQ(outcome, "org.bluez.Error.NotAuthorized") << "N = " << n;
            } else {
                EXPECT_TRUE(outcome == "org.bluez.Error.NotAuthorized" || outcome == kNoReply)
                    << outcome;
            }
            EXPECT_FALSE(Has(kSpare)) << "N = " << n;
        });
}

// A service name too long for a log line's stack text: the line's text is the one allocation
// of the plug-in's logging, and without it the line is written cut short, the call unchanged.
TEST_F(VexaAllocFailure, RegisterSdpRecordWithALongName) {
    EnsureRegistered();
    if (!Has(kService)) AddUnarmed(kService, false, 0x2800);
    const std::string long_name(400, 'n');
    const size_t records = adapter().gatt().sdp_records().size();
    uint32_t record = 0;
    SweepRegisterSdpRecord(long_name.c_str(), records, record);
}

// A remote read of an attribute with callbacks: ReadCB to the agent, its value stored. Every
// failure is ATT error 0x80 for the peer and leaves the stored value alone.
TEST_F(VexaAllocFailure, RemoteReadThroughReadCB) {
    EnsureRegistered();
    if (!Has(kValue)) AddUnarmed(kValue, true);
    RemoteDevice& peer = Peer();
    bluetoothd::AttResult result;
    Sweep(
        [&](size_t) {
            static const uint8_t kOld[] = {1, 2, 3};
            adapter().gatt().database().update(kValue, nullptr, kOld, sizeof kOld);
            host().serve_clients_while([&] { result = adapter().gatt().read(peer, kValue, 0); });
        },
        [&](size_t n, bool hit) {
            const attribute* record = adapter().gatt().database().find(kValue);
            const Bytes stored(record->data, record->data + record->len);
            if (result.error == 0) {
                EXPECT_EQ(result.value, (Bytes{9, 9})) << "N = " << n;
                EXPECT_EQ(stored, (Bytes{9, 9})) << "N = " << n;
            } else {
                EXPECT_TRUE(hit) << "N = " << n;
                EXPECT_EQ(result.error, 0x80) << "N = " << n;
                EXPECT_EQ(stored, (Bytes{1, 2, 3})) << "N = " << n;
            }
        });
}

TEST_F(VexaAllocFailure, RemoteWriteThroughWriteCB) {
    EnsureRegistered();
    if (!Has(kValue)) AddUnarmed(kValue, true);
    RemoteDevice& peer = Peer();
    uint8_t status = 0;
    size_t calls = 0;
    Sweep(
        [&](size_t) {
            host().serve_clients_while(
                [&] { status = adapter().gatt().write(peer, kValue, Bytes{6}); });
            calls = AgentCalls("WriteCB");
        },
        [&](size_t n, bool hit) {
            EXPECT_TRUE(status == 0 || status == 0x80) << "N = " << n;
            if (!hit) {
                EXPECT_EQ(status, 0) << "N = " << n;
            }
            if (status == 0) {
                EXPECT_EQ(calls, 1u) << "N = " << n;
            }
        });
}

// A Low Energy device connects: the property signal, the power read, TxPower to the agent.
TEST_F(VexaAllocFailure, TransmitPowerOfAConnectingDevice) {
    EnsureRegistered();
    RemoteDevice& peer = Peer();
    size_t calls = 0;
    Sweep(
        [&](size_t) {
            AllocFailureWindows::pause();
            host().daemon().disconnect_device(adapter(), peer);
            EXPECT_TRUE(host().settle());
            AgentCalls("");
            HoldMessageCache();
            AllocFailureWindows::resume();
            host().daemon().connect_device(adapter(), peer);
            EXPECT_TRUE(host().settle());
            calls = AgentCalls("TxPower");
        },
        [&](size_t n, bool hit) {
            EXPECT_LE(calls, 1u) << "N = " << n;
            if (!hit) {
                EXPECT_EQ(calls, 1u) << "N = " << n;
            }
        });
}

// An adapter that comes and goes: a probe that fails leaves no interface and no record.
TEST_F(VexaAllocFailure, AdapterProbeAndRemove) {
    EnsureRegistered();
    std::string hci1;
    bool served = false;
    Sweep(
        [&](size_t) {
            auto added = host().daemon().add_adapter("hci1", "00:11:22:33:44:66");
            ASSERT_TRUE(added.ok()) << added.error().text;
            hci1 = (*added)->path();
            AllocFailureWindows::pause();
            MessagePtr reply = Send(Call(hci1, "InvalidateCache").get());
            served = outcome_of(reply.get()).empty();
            HoldMessageCache();
            AllocFailureWindows::resume();
            host().daemon().remove_adapter(*added);
        },
        [&](size_t n, bool hit) {
            if (!hit) {
                EXPECT_TRUE(served) << "N = " << n;
            }
            EXPECT_EQ(host().daemon().find_adapter("hci1"), nullptr);
        });
}

}  // namespace
}  // namespace addons::plugin_fuzz
