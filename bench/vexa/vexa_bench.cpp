// A remote device's read of an application attribute served through the vexa plug-in, beside a
// bare libdbus method round trip between two connections on the same bus.
//
//   BM_RemoteRead      the daemon stand-in runs inside this process with vexa.so loaded; a
//                      remote device reads an attribute added with callbacks: the daemon's ATT
//                      read calls the plug-in's read callback, which calls ReadCB on the
//                      application (its own connection, served by a thread of this program) and
//                      blocks for the answer, stores the value and lets the read go on;
//   BM_BareRoundTrip   a method call of the same shape ("oq" in, "ayy" back, the same bytes)
//                      from a connection of this thread to the same application thread.
//
// The difference is the plug-in's and the daemon's own work around the one round trip: building
// the call, reading the reply, storing the value, the ATT read. The ratio of the two is printed at
// the end (target: at most 1.3).
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter.h"
#include "daemon.h"
#include "dbus_handles.h"
#include "embedded_daemon.h"
#include "gatt/gatt_server.h"
#include "private_bus.h"

namespace {

using addons::MessagePtr;
using addons::PrivateConnectionPtr;
using addons::ScopedError;
using namespace addons::bluetoothd;
using namespace std::chrono_literals;

constexpr char kAgentPath[] = "/bench/agent";
constexpr char kAgentInterface[] = "org.bluez.vexa_agent";
constexpr char kEchoInterface[] = "org.example.Bench";
constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";
constexpr uint16_t kHandle = 0x0102;
// A typical characteristic value: 20 bytes, what one notification of the default MTU holds.
const std::vector<uint8_t> kValue(20, 0x5A);

PrivateConnectionPtr connect_private(const std::string& address) {
    ScopedError error;
    PrivateConnectionPtr connection(dbus_connection_open_private(address.c_str(), error.get()));
    if (!connection || !dbus_bus_register(connection.get(), error.get())) return nullptr;
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    return connection;
}

MessagePtr value_reply(DBusMessage* call) {
    MessagePtr reply(dbus_message_new_method_return(call));
    const uint8_t* bytes = kValue.data();
    const uint8_t status = 0;
    dbus_message_append_args(reply.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes,
                             static_cast<int>(kValue.size()), DBUS_TYPE_BYTE, &status,
                             DBUS_TYPE_INVALID);
    return reply;
}

// The application: its own connection, driven by its own thread. It answers ReadCB (the
// plug-in's call) and Echo (the bare round trip) with the same reply.
class Application {
public:
    explicit Application(PrivateConnectionPtr connection) : connection_(std::move(connection)) {
        static const DBusObjectPathVTable vtable = {
            nullptr, &Application::on_message, nullptr, nullptr, nullptr, nullptr};
        dbus_connection_register_object_path(connection_.get(), kAgentPath, &vtable, nullptr);
        name_ = dbus_bus_get_unique_name(connection_.get());
    }
    ~Application() { stop(); }

    const std::string& name() const { return name_; }
    DBusConnection* connection() const { return connection_.get(); }

    void run() {
        thread_ = std::thread([this] {
            while (!stop_.load() && dbus_connection_read_write_dispatch(connection_.get(), 50)) {
            }
        });
    }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* call, void*) {
        if (dbus_message_is_method_call(call, kAgentInterface, "ReadCB") ||
            dbus_message_is_method_call(call, kEchoInterface, "Echo")) {
            dbus_connection_send(connection, value_reply(call).get(), nullptr);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        // TxPower and the like: answered, not looked at.
        if (dbus_message_get_type(call) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            MessagePtr reply(dbus_message_new_method_return(call));
            dbus_connection_send(connection, reply.get(), nullptr);
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    PrivateConnectionPtr connection_;
    std::string name_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The bus, the daemon with the plug-in, one connected Low Energy peer, the registered application
// with its attribute, and the bare round trip's caller. Built once.
struct World {
    std::unique_ptr<addons::sim::PrivateBus> bus;
    std::unique_ptr<EmbeddedDaemon> daemon;
    std::unique_ptr<Application> app;
    PrivateConnectionPtr caller;
    Adapter* adapter = nullptr;
    RemoteDevice* peer = nullptr;
    std::string error;

    World() { error = build(); }

    std::string build() {
        bus = addons::sim::PrivateBus::start();
        if (!bus) return "no bus";
        daemon = EmbeddedDaemon::start(DaemonOptions{});
        if (!daemon) return "no daemon";
        auto added = daemon->daemon().add_adapter("hci0", "00:11:22:33:44:55");
        if (!added) return "no adapter: " + added.error().text;
        adapter = *added;
        if (!daemon->load_plugins(VEXA_PLUGIN_DIR)) return "the plug-in did not load";
        RemoteDevice device;
        device.address = kPeer;
        if (!daemon->daemon().add_device(*adapter, device)) return "no device";
        peer = adapter->find_device(kPeer);
        daemon->daemon().set_device_link(*adapter, *peer, LinkKind::kLePublic, 1);
        daemon->daemon().connect_device(*adapter, *peer);

        auto connection = connect_private(bus->address());
        caller = connect_private(bus->address());
        if (!connection || !caller) return "no client connections";
        app = std::make_unique<Application>(std::move(connection));
        // The application registers and adds its attribute from its own thread, while the
        // daemon's loop runs here to answer it.
        std::atomic<bool> done{false};
        std::string failed;
        std::thread setup([&] {
            failed = register_application();
            done.store(true);
        });
        daemon->run_until([&] { return done.load(); }, 10s);
        setup.join();
        if (!failed.empty()) return failed;
        app->run();
        return "";
    }

    // Register, then the attribute with callbacks; "" on success.
    std::string register_application() {
        const std::string path = adapter->path();
        MessagePtr reg(
            dbus_message_new_method_call("org.bluez", path.c_str(), "org.bluez.vexa", "Register"));
        const char* agent = kAgentPath;
        dbus_message_append_args(reg.get(), DBUS_TYPE_OBJECT_PATH, &agent, DBUS_TYPE_INVALID);
        if (!call(reg.get())) return "Register failed";
        MessagePtr add(dbus_message_new_method_call("org.bluez", path.c_str(), "org.bluez.vexa",
                                                    "AddAttribute"));
        const uint16_t handle = kHandle;
        const uint8_t uuid[] = {0x19, 0x2A};
        const uint8_t* uuid_bytes = uuid;
        const uint32_t none = 0;
        const uint8_t* value = kValue.data();
        const dbus_bool_t callbacks = TRUE;
        dbus_message_append_args(add.get(), DBUS_TYPE_UINT16, &handle, DBUS_TYPE_ARRAY,
                                 DBUS_TYPE_BYTE, &uuid_bytes, 2, DBUS_TYPE_UINT32, &none,
                                 DBUS_TYPE_UINT32, &none, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value,
                                 static_cast<int>(kValue.size()), DBUS_TYPE_BOOLEAN, &callbacks,
                                 DBUS_TYPE_INVALID);
        if (!call(add.get())) return "AddAttribute failed";
        return "";
    }

    bool call(DBusMessage* message) {
        ScopedError error;
        MessagePtr reply(dbus_connection_send_with_reply_and_block(app->connection(), message, 5000,
                                                                   error.get()));
        if (!reply) std::fprintf(stderr, "%s: %s\n", error.name(), error.message());
        return reply != nullptr;
    }

    ~World() {
        if (app) app->stop();
        // The daemon goes first (plug-in exit, adapters), then the bus.
        daemon.reset();
    }
};

World& world() {
    static World instance;
    return instance;
}

void BM_RemoteRead(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    GattServer& gatt = w.adapter->gatt();
    for (auto _ : state) {
        AttResult result = gatt.read(*w.peer, kHandle, 0);
        if (result.error != 0 || result.value.size() != kValue.size()) {
            state.SkipWithError("the read failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    // Let the daemon see to what came in meanwhile (nothing should have).
    w.daemon->run_until(nullptr, 0ms);
}
BENCHMARK(BM_RemoteRead)->Unit(benchmark::kMicrosecond);

void BM_BareRoundTrip(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const char* device = w.peer->path.c_str();
    const uint16_t handle = kHandle;
    for (auto _ : state) {
        MessagePtr call(dbus_message_new_method_call(w.app->name().c_str(), kAgentPath,
                                                     kEchoInterface, "Echo"));
        dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT16,
                                 &handle, DBUS_TYPE_INVALID);
        ScopedError error;
        MessagePtr reply(dbus_connection_send_with_reply_and_block(w.caller.get(), call.get(), 5000,
                                                                   error.get()));
        const uint8_t* value = nullptr;
        int length = 0;
        uint8_t status = 0;
        if (!reply ||
            !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &value,
                                   &length, DBUS_TYPE_BYTE, &status, DBUS_TYPE_INVALID)) {
            state.SkipWithError("the round trip failed");
            break;
        }
        std::vector<uint8_t> copy(value, value + length);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the benchmark.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    // The two run in turns, repeated, so that a change of load on a shared machine falls on both
    // alike; options given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=12";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {interleave, repetitions, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto read = reporter.times.find("BM_RemoteRead");
    const auto bare = reporter.times.find("BM_BareRoundTrip");
    if (read != reporter.times.end() && bare != reporter.times.end() && bare->second > 0) {
        std::printf("remote read through vexa: %.1f us, bare round trip: %.1f us\n", read->second,
                    bare->second);
        std::printf("remote read / bare round trip: %.3f (target at most 1.3)\n",
                    read->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
