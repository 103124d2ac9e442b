// The four methods of "org.bluez.Cert" (StartCertification with each test database), the test
// indication's result signal, and the adapter driver, with the Nth allocation of the plug-in's
// own code failing for N = 1, 2, ... until a run completes without a failure. The plug-in runs
// in the daemon stand-in of this process (FuzzHost); allocations fail only while plug-in code
// runs (the host's IntoPlugin windows), never in the stand-in's work the plug-in calls back.
//
// At every N: no crash, no leak (LeakSanitizer, in the ASan build), and either the whole
// success or no reply (the daemon answers for a handler that gave none) with nothing changed.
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

constexpr char kInterface[] = "org.bluez.Cert";
constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";
constexpr uint16_t kLarge1Ccc = 0x0063;

class CertAllocFailure : public PluginAllocFailureTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartHost(CERT_PLUGIN_DIR));
        // The tester hears the plug-in's signals.
        dbus_bus_add_match(tester().get(), "type='signal',interface='org.bluez.Cert'", nullptr);
        bluetoothd::set_plugin_call_observer(observe_plugin);
        normal_size_ = database_size();
    }

    static FuzzClient& tester() { return host_->client(0); }
    static size_t database_size() { return adapter().gatt().database().size(); }

    static MessagePtr Call(const char* member) {
        return MessagePtr(dbus_message_new_method_call("org.bluez", "/", kInterface, member));
    }
    static MessagePtr Start(const char* name, dbus_uint32_t quirks) {
        MessagePtr call = Call("StartCertification");
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &quirks,
                                 DBUS_TYPE_INVALID);
        return host().call(tester(), call.get());
    }
    static std::string Stop() {
        return outcome_of(host().call(tester(), Call("StopCertification").get()).get());
    }

    static size_t normal_size_;
};

size_t CertAllocFailure::normal_size_ = 0;

// Each database, from the normal one: installed whole with an empty reply, or not at all.
TEST_F(CertAllocFailure, StartCertification) {
    for (const char* name : {"small", "large1", "db1"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(outcome_of(Start(name, 0x7F).get()), "");
        const size_t installed = database_size();
        ASSERT_NE(installed, normal_size_);
        ASSERT_EQ(Stop(), "");
        std::string outcome;
        Sweep(
            [&](size_t) {
                AllocFailureWindows::pause();
                if (database_size() != normal_size_) {
                    EXPECT_EQ(Stop(), "");
                }
                HoldMessageCache();
                AllocFailureWindows::resume();
                outcome = outcome_of(Start(name, 0x7F).get());
            },
            [&](size_t n, bool hit) {
                if (outcome.empty()) {
                    EXPECT_EQ(database_size(), installed) << "N = " << n;
                } else {
                    EXPECT_TRUE(hit) << "N = " << n;
                    EXPECT_EQ(outcome, kNoReply) << "N = " << n;
                    EXPECT_EQ(database_size(), normal_size_) << "N = " << n;
                }
            });
    }
}

TEST_F(CertAllocFailure, StopCertification) {
    ASSERT_EQ(outcome_of(Start("small", 0).get()), "");
    const size_t small = database_size();
    std::string outcome;
    Sweep(
        [&](size_t) {
            AllocFailureWindows::pause();
            if (database_size() != small) {
                EXPECT_EQ(outcome_of(Start("small", 0).get()), "");
            }
            HoldMessageCache();
            AllocFailureWindows::resume();
            outcome = Stop();
        },
        [&](size_t n, bool hit) {
            if (outcome.empty()) {
                EXPECT_EQ(database_size(), normal_size_) << "N = " << n;
            } else {
                EXPECT_TRUE(hit) << "N = " << n;
                EXPECT_EQ(outcome, kNoReply) << "N = " << n;
                EXPECT_EQ(database_size(), small) << "N = " << n;
            }
        });
}

// A peer with notifications and indications enabled at the "large1" configuration handle.
void connect_peer(FuzzHost& host, Adapter& adapter) {
    if (adapter.find_device(kPeer) == nullptr) {
        RemoteDevice device;
        device.address = kPeer;
        device.link = LinkKind::kLePublic;
        EXPECT_TRUE(host.daemon().add_device(adapter, device).ok());
        host.daemon().connect_device(adapter, *adapter.find_device(kPeer));
        EXPECT_TRUE(host.settle());
    }
    adapter.gatt().client_configs().set(kPeer, kLarge1Ccc, 0x0003);
}

TEST_F(CertAllocFailure, TestNotification) {
    ASSERT_EQ(outcome_of(Start("large1", 0).get()), "");
    connect_peer(host(), adapter());
    std::string outcome;
    Sweep(
        [&](size_t) {
            outcome = outcome_of(host().call(tester(), Call("TestNotification").get()).get());
        },
        [&](size_t n, bool hit) {
            if (!hit) {
                EXPECT_EQ(outcome, "") << "N = " << n;
            } else if (!outcome.empty()) {
                EXPECT_EQ(outcome, kNoReply) << "N = " << n;
            }
        });
}

// The indication's result comes back as the signal IndicationResult, once per indication.
TEST_F(CertAllocFailure, TestIndicationAndItsResultSignal) {
    ASSERT_EQ(outcome_of(Start("large1", 0).get()), "");
    connect_peer(host(), adapter());
    std::string outcome;
    size_t signals = 0;
    Sweep(
        [&](size_t) {
            tester().take_received();
            outcome = outcome_of(host().call(tester(), Call("TestIndication").get()).get());
            EXPECT_TRUE(host().settle());
            signals = 0;
            for (const MessagePtr& message : tester().take_received()) {
                if (dbus_message_is_signal(message.get(), kInterface, "IndicationResult")) {
                    ++signals;
                }
            }
        },
        [&](size_t n, bool hit) {
            if (outcome.empty()) {
                EXPECT_EQ(signals, 1u) << "N = " << n;
            } else {
                EXPECT_TRUE(hit) << "N = " << n;
                EXPECT_EQ(outcome, kNoReply) << "N = " << n;
                EXPECT_EQ(signals, 0u) << "N = " << n;
            }
        });
}

// The read callbacks of "db1" and of "large1" with quirks 0x40, from a Low Energy peer below
// security level 3: they allocate nothing, and every run gives the stated ATT results.
TEST_F(CertAllocFailure, ReadCallbacks) {
    connect_peer(host(), adapter());
    RemoteDevice& peer = *adapter().find_device(kPeer);
    struct Case {
        const char* database;
        uint32_t quirks;
        uint16_t handle;
        uint8_t error;
    };
    const Case cases[] = {
        {"db1", 0, 0x0022, 0x80},        // BR/EDR only
        {"db1", 0, 0x0025, 0x00},        // LE only
        {"large1", 0x40, 0x0092, 0x05},  // authenticated read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        ASSERT_EQ(outcome_of(Start(c.database, c.quirks).get()), "");
        uint8_t error = 0xFF;
        Sweep([&](size_t) { error = adapter().gatt().read(peer, c.handle, 0).error; },
              [&](size_t n, bool) { EXPECT_EQ(error, c.error) << "N = " << n; });
    }
}

// An adapter that comes and goes; a probe that fails (-ENOMEM) leaves no record behind, and the
// methods go on serving the other adapters.
TEST_F(CertAllocFailure, AdapterProbeAndRemove) {
    Sweep(
        [&](size_t) {
            auto added = host().daemon().add_adapter("hci1", "00:11:22:33:44:66");
            ASSERT_TRUE(added.ok()) << added.error().text;
            host().daemon().remove_adapter(*added);
        },
        [&](size_t n, bool) {
            EXPECT_EQ(host().daemon().find_adapter("hci1"), nullptr) << "N = " << n;
            EXPECT_EQ(Stop(), "") << "N = " << n;
        });
}

}  // namespace
}  // namespace addons::plugin_fuzz
