#pragma once
// The world both GATT plug-in fuzz targets act on, around the fuzz host (plugin_fuzz_host.h):
// adapters hci0 and hci1, which stay, and hci2, which inputs add and remove; three remote
// devices on each of hci0 and hci1 (one on hci2), their links and connections of the input's
// choosing; calls built from the input for the plug-in's interface or beside it; and the steps
// every target takes alike: devices connecting, their links, levels, configurations and
// indication answers changing, devices leaving range and coming back, GATT servers stopped and
// started, hci2 coming and going, remote devices' reads and writes. The targets add what is the
// plug-in's own: arguments made for its methods, what each call must answer and change, its
// callbacks. The world also delivers the calls and checks what the daemon's dispatch answers for
// itself, and runs an input's steps from the target's table of them.
//
// The input is read in this order at the start: one byte for the state of each of hci0's and
// hci1's servers, then for each of their devices a link byte (kind in bits 0-1: LE public, LE
// random, BR/EDR; security 1-3 in bits 2-3; bit 6: an indication answer byte follows, bit 7: not
// connected) and a transmit power byte.
#include <dbus/dbus.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adapter.h"
#include "daemon.h"
#include "dbus_handles.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "gatt/gatt_server.h"
#include "gatt_oracle.h"
#include "plugin_fuzz_host.h"
#include "remote_device.h"

namespace addons::plugin_fuzz {

// The names every target of the world uses.
using bluetoothd::GattServer;
using bluetoothd::GattState;
using bluetoothd::LinkKind;
using bluetoothd::RemoteDevice;
using testing::FuzzInput;

struct FuzzAdapter {
    std::string name;
    std::string address;
    bluetoothd::Adapter* adapter = nullptr;  // null while absent
    uint64_t id = 0;                         // new each time it is added
    // What the world (or a plug-in call the target expects) last made of its server.
    bluetoothd::GattState state = bluetoothd::GattState::kNormal;
};

struct PluginMethod {
    const char* name;
    const char* signature;
};

// A call or signal as the expectations need it.
struct SentCall {
    int type = DBUS_MESSAGE_TYPE_METHOD_CALL;
    size_t client = 0;
    std::string path;
    std::string interface;
    std::string member;
    int method = -1;          // the member's index in the plug-in's methods, -1 for another
    bool structured = false;  // its arguments are to be made for that method
};

// What a call must be answered with.
struct ExpectedReply {
    bool libdbus = false;   // the peer interface: libdbus answers, not the daemon
    std::string error;      // the error's name, or "" for a return
    std::string signature;  // the return's
};

bool is_error_reply(DBusMessage* reply, const char* name);
bool is_return_reply(DBusMessage* reply, const char* signature);

class GattFuzzWorld {
public:
    struct Options {
        std::string plugin_dir;
        std::string interface;  // the plug-in's
        bool on_root = false;   // its object is "/", else every adapter's path
        std::vector<PluginMethod> methods;
        // The daemon's PropertyChanged ("Connected", true) for the device has been sent.
        std::function<void(FuzzAdapter&, const bluetoothd::RemoteDevice&)> connected;
        // The adapter is about to go.
        std::function<void(FuzzAdapter&)> removing;
        // The world started or stopped the adapter's server (its `state` says how), or added
        // the adapter with its normal database.
        std::function<void(FuzzAdapter&)> server_changed;
        // The target's checks after a step of the world: `check` when the step set no work of
        // the daemon's off, else `settle_and_check`, which settles first.
        std::function<void()> check;
        std::function<void()> settle_and_check;
    };

    // One step of an input, as a target's table lists it (take_steps): one of the target's own,
    // or one of the world's, after which the world runs the target's checks.
    enum class WorldStep { kConnect, kDevice, kGattState, kAdapter };
    using Step = std::variant<void (*)(FuzzInput&), WorldStep>;

    // Starts the host with two clients; a failure is a failed check.
    explicit GattFuzzWorld(Options options);
    ~GattFuzzWorld();
    GattFuzzWorld(const GattFuzzWorld&) = delete;
    GattFuzzWorld& operator=(const GattFuzzWorld&) = delete;

    FuzzHost& host() { return *host_; }
    bluetoothd::Daemon& daemon() { return host_->daemon(); }
    FuzzAdapter& slot(size_t index) { return slots_.at(index); }
    std::vector<FuzzAdapter*> present();
    FuzzAdapter* adapter_at(const std::string& path);
    std::vector<bluetoothd::RemoteDevice*> devices(FuzzAdapter& adapter);

    // The start of an input (see above); settles before and after.
    void reset(FuzzInput& input);
    // Runs until the daemon's work is done (FuzzHost::settle); failing is a failed check.
    void settle();
    // Every server is in the state the world expects, and every database well formed.
    void check_servers();
    // Every present adapter's GATT state.
    std::map<FuzzAdapter*, GattCopy> copy_all();

    // A call (now and then a signal) to the daemon from the input: from the client `app`
    // mostly, else the other one; to the plug-in's object mostly; on its interface mostly,
    // else on another one of the daemon's, libdbus's, the agent's or the input's; a member of
    // the plug-in's mostly, else introspection, a ping or the input's (none of the daemon's
    // own). Every call names an interface and wants its reply: the bus denies those that do
    // not, and logs each denial to the test bus's pipe, which is read only while the harness
    // waits, so that a few hundred would fill it and stop the bus. Without arguments when
    // `sent->structured`; otherwise with a signature and arguments of any shape.
    MessagePtr build_call(FuzzInput& input, size_t app, SentCall* sent);

    // Steps every target takes (see above). The daemon's signals of a connection, a device that
    // went or an adapter are still on their way when a step returns: the target settles.
    void connect_step(FuzzInput& input);
    void device_step(FuzzInput& input);
    void gatt_state_step(FuzzInput& input);
    void adapter_step();
    // The steps of an input after its start: up to 16 while the input lasts, each the entry of
    // `steps` that a value 0..15 of the input picks.
    void take_steps(FuzzInput& input, const std::array<Step, 16>& steps);

    // The call or signal in words, for the report.
    static std::string describe(const SentCall& sent, DBusMessage* message);
    // Whether the daemon's dispatch (or libdbus) answers `sent` itself, and with what: all but
    // a call of one of the plug-in's methods on its object (`on_object`) with the method's
    // signature, which its handler answers. A signal gets no answer (`*expected` stays empty).
    bool dispatch_answers(const SentCall& sent, bool on_object, DBusMessage* message,
                          ExpectedReply* expected);
    // Sends `message` from the client `sent` names and, for a call, runs until its one reply is
    // back and checks it against `expected`; `between`, when given, runs right after the daemon
    // dispatched the call (FuzzHost::call_then). The reply, or null for a signal; the step stays
    // open (doing) for the target's own checks.
    MessagePtr deliver(const SentCall& sent, DBusMessage* message, const ExpectedReply& expected,
                       const std::function<void()>& between);

    // Values from the input: a handle (0, any, one of the adapter's, next to one, small, the
    // last), bytes (none, 1-24, 2, more than an ATT value holds), an address (any peer, one of
    // the adapter's devices, an unknown one, malformed ones, the input's), a text.
    uint16_t pick_handle(FuzzInput& input, const FuzzAdapter* near);
    std::vector<uint8_t> pick_bytes(FuzzInput& input);
    std::string pick_address(FuzzInput& input, FuzzAdapter* near);
    std::string pick_text(FuzzInput& input);
    std::string pick_path(FuzzInput& input);

    // A remote device of a present adapter and a handle for its read or write.
    struct Remote {
        FuzzAdapter* adapter;
        bluetoothd::RemoteDevice* device;
        uint16_t handle;
    };
    std::optional<Remote> pick_remote(FuzzInput& input);
    // 0 mostly, 22, 44 or the input's.
    static uint16_t pick_offset(FuzzInput& input);

private:
    void add(FuzzAdapter& adapter);
    void remove(FuzzAdapter& adapter);
    void connect(FuzzAdapter& adapter, bluetoothd::RemoteDevice& device);
    static void set_link(bluetoothd::Daemon& daemon, FuzzAdapter& adapter,
                         bluetoothd::RemoteDevice& device, uint8_t link);

    Options options_;
    std::unique_ptr<FuzzHost> host_;
    std::vector<FuzzAdapter> slots_;
    uint64_t next_id_ = 1;
};

// One input of the target, defined by the target: the world's LLVMFuzzerTestOneInput calls it.
void run_input(FuzzInput& input);

// A target's state for the whole process (its world and what it models of the plug-in), made at
// its first input. end_at_exit() has it deleted at exit, the world's daemon first (plug-in exit,
// adapters removed, what is left freed), so that LeakSanitizer sees what the plug-in kept. Exit
// handlers run in reverse order of registration: a target calls it once the plug-in has built
// its own state, which must outlive the daemon's last calls into the plug-in.
template <class State>
class TargetState {
public:
    static bool made() { return state_ != nullptr; }
    static State& make() {
        state_ = new State();
        return *state_;
    }
    static State& get() { return *state_; }
    static void end_at_exit() {
        static const bool registered = std::atexit(end) == 0;
        FUZZ_CHECK(registered);
    }

private:
    static void end() {
        delete state_;
        state_ = nullptr;
    }
    static inline State* state_ = nullptr;
};

}  // namespace addons::plugin_fuzz
