#pragma once
// Test support for the plug-ins' allocation-failure sweeps on FuzzHost: allocations fail only
// while plug-in code runs, and libdbus's cache of freed messages is held empty during each run so
// that the plug-in's messages are new allocations that can fail.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adapter.h"
#include "alloc_failure_window.h"
#include "dbus_handles.h"
#include "plugin_calls.h"
#include "plugin_fuzz_host.h"

namespace addons::plugin_fuzz {

// The names the sweeps use.
using bluetoothd::Adapter;
using bluetoothd::LinkKind;
using bluetoothd::RemoteDevice;
using testing::AllocFailureWindows;

// The plug-in's handler gave no reply: the stand-in answers for it.
inline constexpr char kNoReply[] = DBUS_ERROR_NO_REPLY;

// The plug-in call observer: the allocation-failure window is open while plug-in code runs.
inline void observe_plugin(bool in_plugin) {
    if (in_plugin) {
        AllocFailureWindows::open();
    } else {
        AllocFailureWindows::close();
    }
}

// What a reply is: "" for a method return, else the error name.
inline std::string outcome_of(DBusMessage* reply) {
    if (reply == nullptr) return "(none)";
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) return "";
    const char* name = dbus_message_get_error_name(reply);
    return name != nullptr ? name : "(unnamed error)";
}

// Whether the reply is a method return; any other must be the stand-in's answer for a handler
// that gave none.
inline bool returned_or_no_reply(DBusMessage* reply) {
    const std::string outcome = outcome_of(reply);
    if (!outcome.empty()) {
        EXPECT_EQ(outcome, kNoReply);
    }
    return outcome.empty();
}

class PluginAllocFailureTest : public ::testing::Test {
protected:
    // The daemon stand-in with the plug-in of `plugin_dir` and two clients, and adapter hci0.
    static void StartHost(const char* plugin_dir) {
        host_ = FuzzHost::start(plugin_dir, 2).release();
        ASSERT_NE(host_, nullptr);
        auto added = host_->daemon().add_adapter("hci0", "00:11:22:33:44:55");
        ASSERT_TRUE(added.ok()) << added.error().text;
    }
    static void TearDownTestSuite() {
        addons::bluetoothd::set_plugin_call_observer(nullptr);
        delete host_;
        host_ = nullptr;
    }

    static FuzzHost& host() { return *host_; }
    static Adapter& adapter() { return *host_->daemon().find_adapter("hci0"); }

    // Far more than any path of a plug-in allocates: a sweep that reaches it never ends.
    static constexpr std::size_t kSweepLimit = 2000;

    // Runs a sweep and expects it to end; no run may leave a leak. The message cache is held
    // empty during each run.
    static std::size_t Sweep(const std::function<void(std::size_t)>& path,
                             const std::function<void(std::size_t, bool)>& check) {
        std::size_t last = addons::testing::sweep_alloc_failure_windows(
            [&](std::size_t n) {
                HoldMessageCache();
                path(n);
            },
            [&](std::size_t n, bool hit) {
                cache_holders_.clear();
                check(n, hit);
                EXPECT_FALSE(addons::testing::alloc_failure_leaks_found()) << "N = " << n;
            },
            kSweepLimit);
        EXPECT_GT(last, 0u) << "no run completed without a failure";
        std::printf("highest N: %zu\n", last);
        return last;
    }

    // Takes the messages libdbus keeps for reuse (again after a run's set-up made some).
    static void HoldMessageCache() {
        for (int i = 0; i < 8; ++i) {
            cache_holders_.emplace_back(dbus_message_new_signal("/", "org.example.Hold", "Cache"));
        }
    }

    static inline FuzzHost* host_ = nullptr;

private:
    static inline std::vector<MessagePtr> cache_holders_;
};

}  // namespace addons::plugin_fuzz
