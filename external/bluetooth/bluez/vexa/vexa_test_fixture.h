#pragma once
// Test support for the vexa plug-in: the daemon stand-in on a private bus hosting the built
// vexa.so, an application on a connection of its own that serves "org.bluez.vexa_agent" from a
// thread of its own (the daemon's agent calls block the daemon until it answers, while the test
// itself waits on the daemon), builders of the plug-in's method calls, and the log lines the
// plug-in writes as the stand-in prints them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "gatt/sim_gatt.h"

namespace vexa_test {

using addons::sim::BusClient;
using addons::sim::MessagePtr;
using addons::sim::SimDaemon;
using addons::sim::SimGatt;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr char kAgentPath[] = "/app/agent";

// One call the plug-in made to the application's agent.
struct AgentCall {
    std::string member;  // ReadCB, WriteCB, IndicationResult, TxPower
    std::string device;  // the device object path (first argument of every call)
    uint16_t handle = 0;
    Bytes value;              // WriteCB
    uint32_t user_value = 0;  // IndicationResult
    uint8_t byte = 0;         // IndicationResult's status, TxPower's level
};

// The registered application: its own bus connection, driven by its own thread. Method calls
// made through it carry its unique name as sender.
class TestApplication {
public:
    // How the agent answers ReadCB and WriteCB.
    enum class Answer {
        kReply,       // with the value and status set below
        kSilence,     // not at all (the daemon's call times out)
        kError,       // with a D-Bus error
        kWrongShape,  // with a reply of the wrong signature
    };

    static std::unique_ptr<TestApplication> connect(const std::string& address,
                                                    const std::string& agent_path = kAgentPath);
    ~TestApplication();

    const std::string& name() const { return name_; }
    const std::string& agent_path() const { return agent_path_; }

    // Sends the call from the application's connection and waits for its reply.
    BusClient::Reply call(DBusMessage* message, std::chrono::milliseconds limit = 10s);

    void set_answer(Answer answer);
    void set_read_reply(Bytes value, uint8_t status);
    void set_write_status(uint8_t status);

    // The agent calls that came in so far (of one member only, when given).
    std::vector<AgentCall> calls(const std::string& member = "") const;
    // Waits until at least `count` calls of `member` have come in.
    bool wait_for_calls(const std::string& member, size_t count,
                        std::chrono::milliseconds limit = 10s) const;

private:
    TestApplication() = default;
    void run();
    std::optional<MessagePtr> serve(DBusMessage* call);

    struct Job {
        DBusMessage* message;
        std::chrono::milliseconds limit;
        std::promise<BusClient::Reply> reply;
    };

    std::unique_ptr<BusClient> client_;  // used by the thread only, once it runs
    std::string name_;
    std::string agent_path_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    std::deque<Job*> jobs_;
    Answer answer_ = Answer::kReply;
    Bytes read_value_;
    uint8_t read_status_ = 0;
    uint8_t write_status_ = 0;
    std::vector<AgentCall> calls_;
};

// ---- Calls of "org.bluez.vexa" ----------------------------------------------------------------

MessagePtr vexa_call(const std::string& adapter_path, const char* member);
MessagePtr register_call(const std::string& adapter_path, const std::string& agent_path);
MessagePtr find_available_call(const std::string& adapter_path, const Bytes& uuid, uint16_t count);
MessagePtr add_attribute_call(const std::string& adapter_path, uint16_t handle, const Bytes& uuid,
                              uint32_t read_reqs, uint32_t write_reqs, const Bytes& value,
                              bool callbacks);
MessagePtr remove_attribute_call(const std::string& adapter_path, uint16_t handle);
MessagePtr send_notification_call(const std::string& adapter_path, const std::string& address,
                                  uint16_t handle, uint16_t ccc_handle, const Bytes& value);
MessagePtr send_indication_call(const std::string& adapter_path, const std::string& address,
                                uint16_t handle, uint16_t ccc_handle, const Bytes& value,
                                uint32_t user_value);
MessagePtr invalidate_cache_call(const std::string& adapter_path);
MessagePtr register_sdp_call(const std::string& adapter_path, uint16_t handle,
                             const std::string& name);
MessagePtr unregister_sdp_call(const std::string& adapter_path, uint32_t record);

// The single value of a reply ("q" or "u"); nullopt for any other shape.
std::optional<uint32_t> reply_number(const BusClient::Reply& reply);
// True for an empty method return.
bool empty_return(const BusClient::Reply& reply);

// The 16-bit UUID as the plug-in takes it: least significant byte first.
inline Bytes uuid16(uint16_t value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}
// "0000A00C-0000-0000-0123-456789ABCDEF", least significant byte first.
Bytes sample_uuid128();
inline constexpr char kSampleUuid128Text[] = "0000A00C-0000-0000-0123-456789ABCDEF";

// Every method but Register, each with arguments it would take once registered (on the sample
// service below), and the name of its handler.
struct GatedMethod {
    const char* function;
    MessagePtr (*build)(const std::string& adapter_path);
};
const std::vector<GatedMethod>& gated_methods();

// The sample service the tests lay out: a primary service, a characteristic declaration, its
// value (with or without callbacks) and its client configuration; and a plain attribute.
inline constexpr uint16_t kService = 0x0100;
inline constexpr uint16_t kCharacteristic = 0x0101;
inline constexpr uint16_t kValue = 0x0102;
inline constexpr uint16_t kCcc = 0x0103;
inline constexpr uint16_t kPlain = 0x0104;
inline constexpr char kPeer[] = "AA:BB:CC:DD:EE:01";
inline constexpr char kOtherPeer[] = "AA:BB:CC:DD:EE:02";
inline constexpr char kAnyPeer[] = "FF:FF:FF:FF:FF:FF";

// ---- Log lines as the stand-in prints them ----------------------------------------------------

std::string debug_line(const std::string& function, const std::string& text,
                       const char* source = "server");
std::string error_line(const std::string& function, const std::string& text);

// ---- The fixture --------------------------------------------------------------------------------

// The bus and the stand-in, and the stand-in's clean end at TearDown, come from the base.
class VexaTest : public addons::sim::BusAndDaemonTest {
protected:
    // Starts the stand-in hosting the plug-in with `args` added, and connects the application.
    // With `expect_interface`, waits until every adapter named by --adapter (or the default one)
    // got the interface.
    void Start(std::vector<std::string> args = {}, bool expect_interface = true);
    // Start, then Register from the application on the default adapter.
    void StartRegistered(std::vector<std::string> args = {});

    SimDaemon& daemon() { return *daemon_; }
    TestApplication& app() { return *app_; }
    const std::string& path() const { return path_; }  // the default adapter's object path
    std::string adapter_path(const std::string& adapter) { return daemon_->adapter_path(adapter); }
    // Another client on the bus.
    std::unique_ptr<BusClient> Stranger();

    // Reads what the stand-in has written so far.
    void Drain();
    // The position in the stand-in's log now, and waits for a text after such a mark.
    size_t Mark();
    bool LoggedSince(size_t mark, const std::string& text, std::chrono::milliseconds limit = 5s);
    // How often the text is in the log after the mark.
    size_t CountSince(size_t mark, const std::string& text);
    std::string LogSince(size_t mark);

    // A remote device of the adapter ("" the default one) with the link given, connected unless
    // told otherwise; its object path.
    std::string AddDevice(const std::string& adapter, const std::string& address,
                          const std::string& kind = "le-public", int tx_power = 0,
                          bool connect = true);

    // Adds an attribute from the application and checks that it was taken.
    void AddAttribute(uint16_t handle, const Bytes& uuid, const Bytes& value, bool callbacks,
                      uint32_t read_reqs = 0, uint32_t write_reqs = 0);
    // The sample service on the default adapter, its value served through the callbacks when
    // asked; the plain attribute holds {0x70}.
    void AddSampleService(bool callbacks, const Bytes& value = {0x01});
    // The attribute at `handle` in the adapter's database, if any.
    std::optional<SimGatt::Attribute> Attribute(uint16_t handle, const std::string& adapter = "");

    SimGatt& gatt() { return *gatt_; }

    std::unique_ptr<SimGatt> gatt_;
    std::unique_ptr<TestApplication> app_;
    std::string path_;
};

}  // namespace vexa_test
