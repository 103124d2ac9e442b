// The CP channel's four send functions and the two Java natives with each allocation failing in
// turn (alloc_failure.h), from a closed channel: initialisation (power check, device, channel,
// reader thread, handshake) and the command. At every N a function returns its whole result or
// one of its failure codes after its stated line, never a success the modem did not give.
//
// The natives are called as the VM calls them, through the functions JNI_OnLoad registers, but
// from this test with a JNI environment of its own that serves the few calls they make: a VM in
// this process would count its own allocations on the calling thread (and cannot run under the
// sanitizers), while the natives' own code is what is swept here. The bridge in a real VM is
// ostreljni.java_bridge.
#include <jni.h>

#include <cstring>
#include <string>

#include "alloc_failure.h"
#include "cp_test_fixture.h"

namespace ostrel::testing {
namespace {

using addons::sim::Answer;
using addons::testing::alloc_failure_leaks_found;
using addons::testing::Scope;
using addons::testing::sweep_alloc_failures;
using addons::testing::UncountedAllocations;

// ----- the natives, reached through JNI_OnLoad's registration -----

using SaveLogNow = jboolean (*)(JNIEnv*, jobject);
using SetWaterlineAndTime = jboolean (*)(JNIEnv*, jobject, jstring);

struct Natives {
    SaveLogNow save_log_now = nullptr;
    SetWaterlineAndTime set_waterline_and_time = nullptr;
};
Natives g_natives;

// A jstring of this environment: a pointer to its characters. `chars_refused` stands for a VM
// that cannot hand the characters out (out of memory itself).
bool g_chars_refused = false;
int g_chars_outstanding = 0;

jclass find_class(JNIEnv*, const char* name) {
    return std::strcmp(name, "com/velmora/ostrel/OstrelJniInterface") == 0
               ? reinterpret_cast<jclass>(&g_natives)
               : nullptr;
}
jint register_natives(JNIEnv*, jclass, const JNINativeMethod* methods, jint count) {
    for (jint i = 0; i < count; ++i) {
        if (std::strcmp(methods[i].name, "saveLogNow") == 0) {
            g_natives.save_log_now = reinterpret_cast<SaveLogNow>(methods[i].fnPtr);
        } else if (std::strcmp(methods[i].name, "setWaterlineAndTime") == 0) {
            g_natives.set_waterline_and_time =
                reinterpret_cast<SetWaterlineAndTime>(methods[i].fnPtr);
        }
    }
    return 0;
}
void delete_local_ref(JNIEnv*, jobject) {}
void exception_clear(JNIEnv*) {}
const char* get_string_utf_chars(JNIEnv*, jstring text, jboolean* copied) {
    if (copied != nullptr) *copied = JNI_FALSE;
    if (g_chars_refused) return nullptr;
    ++g_chars_outstanding;
    return reinterpret_cast<const char*>(text);
}
void release_string_utf_chars(JNIEnv*, jstring, const char*) {
    --g_chars_outstanding;
}

JNINativeInterface_ make_env_functions() {
    JNINativeInterface_ functions{};
    functions.FindClass = find_class;
    functions.RegisterNatives = register_natives;
    functions.DeleteLocalRef = delete_local_ref;
    functions.ExceptionClear = exception_clear;
    functions.GetStringUTFChars = get_string_utf_chars;
    functions.ReleaseStringUTFChars = release_string_utf_chars;
    return functions;
}
const JNINativeInterface_ g_env_functions = make_env_functions();
JNIEnv g_env{&g_env_functions};

jint get_env(JavaVM*, void** env, jint) {
    *env = &g_env;
    return JNI_OK;
}
JNIInvokeInterface_ make_vm_functions() {
    JNIInvokeInterface_ functions{};
    functions.GetEnv = get_env;
    return functions;
}
const JNIInvokeInterface_ g_vm_functions = make_vm_functions();
JavaVM g_vm{&g_vm_functions};

jstring java_string(const char* text) {
    return reinterpret_cast<jstring>(const_cast<char*>(text));
}

// ----- the sweeps -----

class CpAllocation : public CpChannelOnModems {
protected:
    void SetUp() override {
        CpChannelOnModems::SetUp();
        // umockdev's preload fakes the devices and aborts without memory: the rig, not the library.
        addons::testing::alloc_failure_ignore_callers_in("libumockdev-preload");
        modem_type = "tarvik";
        usb().on("AT^LOGSAVE", Answer::Ok());
        usb().on("AT^WATERLINE=5,120", Answer::Ok());
        usb().on("AT+VER", Answer::Ok({"+VER: 1.2.3"}));
        usb().on("AT+LIST", Answer::Ok({"+L: a", "+L: b", "+L: c"}));
        usb().on("AT+NUM", Answer::Ok({"42abc"}));
    }
    void TearDown() override {
        CpChannelOnModems::TearDown();
        EXPECT_FALSE(alloc_failure_leaks_found());
    }
    addons::sim::ScriptedModem& usb() { return modem(kUsb2); }

    bool logged(const std::string& text) const { return log.contains(cp_line(text)); }
    bool logged_with_tag(int priority, const char* tag, const std::string& text) const {
        return log.contains(log_record(priority, tag, text));
    }

    // Sweeps `call` from a closed channel each time; `check(n, hit, result)` judges a run. After
    // each run the channel is closed and the device let go of.
    void sweep(const std::function<int()>& call,
               const std::function<void(std::size_t n, bool hit, int result)>& check) {
        atFiniCpchannel();
        log.clear();
        int result = 0;
        const std::size_t highest = sweep_alloc_failures(
            [&](std::size_t) { result = call(); },
            [&](std::size_t n, bool hit) {
                SCOPED_TRACE("N = " + std::to_string(n));
                check(n, hit, result);
                atFiniCpchannel();
                EXPECT_TRUE(eventually([&] { return descriptors_on_device(kUsb2) == 0; }))
                    << "the device is still open";
                log.clear();
            },
            1000, Scope::ThisThreadAndItsThreads);
        EXPECT_GT(highest, 1u);
        std::printf("%zu allocations\n", highest - 1);
    }

    // The failure codes of the send functions, each after its stated line.
    void expect_stated_failure(int result, const std::string& command) {
        // Whether a line of the channel starts "AT command(COMMAND) " and `rest`.
        const auto stated = [&](const std::string& rest) {
            for (const auto& text : cp_lines()) {
                if (text.rfind("AT command(" + command + ") " + rest, 0) == 0) return true;
            }
            return false;
        };
        if (result == CP_NOT_READY) {
            EXPECT_TRUE(logged("atInitCpChannel failed.\n")) << log.dump();
        } else if (result == CP_FAILED) {
            EXPECT_TRUE(stated("failed err: ")) << log.dump();
        } else {
            ASSERT_EQ(result, CP_NO_RESPONSE);
            EXPECT_TRUE(stated("no response string")) << log.dump();
        }
    }
};

TEST_F(CpAllocation, SendAtCommand) {
    sweep([] { return send_at_command("AT^LOGSAVE"); },
          [&](std::size_t, bool hit, int result) {
              if (!hit || result == CP_OK) {
                  EXPECT_EQ(result, CP_OK) << log.dump();
                  EXPECT_TRUE(usb().wait_for_command("AT^LOGSAVE", kLimit));
              } else {
                  expect_stated_failure(result, "AT^LOGSAVE");
              }
          });
}

// With the channel open, as the "tarvik" channel stays between calls: the reuse step and the
// command on the calling thread (the reader, started before, is not counted here).
TEST_F(CpAllocation, SendAtCommandOnAnOpenChannel) {
    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    log.clear();
    int result = 0;
    const std::size_t highest =
        sweep_alloc_failures([&](std::size_t) { result = send_at_command("AT^LOGSAVE"); },
                             [&](std::size_t n, bool hit) {
                                 SCOPED_TRACE("N = " + std::to_string(n));
                                 if (!hit || result == CP_OK) {
                                     EXPECT_EQ(result, CP_OK) << log.dump();
                                 } else {
                                     EXPECT_EQ(result, CP_FAILED);
                                     expect_stated_failure(result, "AT^LOGSAVE");
                                 }
                                 EXPECT_TRUE(logged("madd")) << log.dump();
                                 EXPECT_EQ(usb().opens(), 1);  // nothing opened again
                                 log.clear();
                             });
    EXPECT_GT(highest, 1u);
    std::printf("%zu allocations\n", highest - 1);
}

TEST_F(CpAllocation, SendAtCommandSingleline) {
    char out[64];
    sweep(
        [&] {
            std::memset(out, 0, sizeof out);
            return send_at_command_singleline("AT+VER", "+VER:", out, sizeof out);
        },
        [&](std::size_t, bool hit, int result) {
            if (!hit || result == CP_OK) {
                EXPECT_EQ(result, CP_OK) << log.dump();
                EXPECT_STREQ(out, "+VER: 1.2.3");
            } else {
                // Initialisation is not checked here: a channel that is not ready fails the
                // command.
                EXPECT_NE(result, CP_NOT_READY);
                expect_stated_failure(result, "AT+VER");
                EXPECT_STREQ(out, "");
            }
        });
}

TEST_F(CpAllocation, SendAtCommandMultiline) {
    char out[64];
    sweep(
        [&] {
            std::memset(out, 0, sizeof out);
            return send_at_command_multiline("AT+LIST", "+L:", out, sizeof out);
        },
        [&](std::size_t, bool hit, int result) {
            if (!hit) {
                EXPECT_EQ(result, CP_OK) << log.dump();
                EXPECT_STREQ(out, "+L: a+L: b+L: c");
            } else if (result == CP_OK) {
                // The channel drops a line it cannot record: the lines that are there are the
                // modem's, in order.
                const std::string got(out);
                EXPECT_TRUE(got == "+L: a+L: b+L: c" || got == "+L: b+L: c" ||
                            got == "+L: a+L: c" || got == "+L: a+L: b")
                    << got;
            } else {
                expect_stated_failure(result, "AT+LIST");
            }
        });
}

TEST_F(CpAllocation, SendAtCommandNumeric) {
    int value = -1;
    sweep(
        [&] {
            value = -1;
            return send_at_command_numeric("AT+NUM", &value);
        },
        [&](std::size_t, bool hit, int result) {
            if (!hit || result == CP_OK) {
                EXPECT_EQ(result, CP_OK) << log.dump();
                EXPECT_EQ(value, 42);
            } else {
                expect_stated_failure(result, "AT+NUM");
                EXPECT_EQ(value, -1);
            }
        });
}

class JavaNativesAllocation : public CpAllocation {
protected:
    void SetUp() override {
        CpAllocation::SetUp();
        g_natives = Natives{};
        g_chars_refused = false;
        g_chars_outstanding = 0;
        ASSERT_EQ(JNI_OnLoad(&g_vm, nullptr), JNI_VERSION_1_4) << log.dump();
        ASSERT_NE(g_natives.save_log_now, nullptr);
        ASSERT_NE(g_natives.set_waterline_and_time, nullptr);
    }
};

TEST_F(JavaNativesAllocation, SaveLogNow) {
    sweep([] { return g_natives.save_log_now(&g_env, nullptr) == JNI_TRUE ? 0 : 1; },
          [&](std::size_t, bool hit, int failed) {
              if (!hit || !failed) {
                  EXPECT_EQ(failed, 0) << log.dump();
                  EXPECT_TRUE(
                      logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO", "save log now result = 0/n"));
              } else {
                  EXPECT_TRUE(
                      logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO", "save log now result = -1/n") ||
                      logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO", "save log now result = -2/n"))
                      << log.dump();
              }
          });
}

TEST_F(JavaNativesAllocation, SetWaterlineAndTime) {
    sweep(
        [] {
            return g_natives.set_waterline_and_time(&g_env, nullptr,
                                                    java_string("AT^WATERLINE=5,120")) == JNI_TRUE
                       ? 0
                       : 1;
        },
        [&](std::size_t, bool hit, int failed) {
            EXPECT_EQ(g_chars_outstanding, 0) << "the string's characters were not released";
            if (!hit || !failed) {
                EXPECT_EQ(failed, 0) << log.dump();
                EXPECT_TRUE(logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO",
                                            "set water line and time result = 0/n"));
            } else {
                EXPECT_TRUE(logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO",
                                            "set water line and time result = -1/n") ||
                            logged_with_tag(ANDROID_LOG_ERROR, "OEMINFO",
                                            "set water line and time result = -2/n"))
                    << log.dump();
            }
        });
}

// The VM's own allocation for the characters failing: false, and nothing is sent.
TEST_F(JavaNativesAllocation, SetWaterlineAndTimeWithoutTheCharacters) {
    g_chars_refused = true;
    EXPECT_EQ(g_natives.set_waterline_and_time(&g_env, nullptr, java_string("AT^WATERLINE=5,120")),
              JNI_FALSE);
    EXPECT_TRUE(usb().commands().empty());
}

}  // namespace
}  // namespace ostrel::testing
