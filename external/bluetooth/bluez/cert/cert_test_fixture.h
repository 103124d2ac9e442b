#pragma once
// What the certification plug-in's tests share: the daemon stand-in on a private bus hosting the
// built certification.so alone, calls of "org.bluez.Cert", simulated peers, a listener for the
// "IndicationResult" signal, and attribute rows in a readable form for comparisons.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bus_and_daemon_test_fixture.h"
#include "bus_client.h"
#include "gatt/sim_gatt.h"

namespace cert_test {

using addons::sim::BusClient;
using addons::sim::PrivateBus;
using addons::sim::SimGatt;

// The stand-in's default adapter and a second one for the tests that add it.
inline constexpr char kAdapter[] = "hci0";
inline constexpr char kSecondAdapter[] = "hci1";
inline constexpr char kSecondAddress[] = "00:11:22:33:44:66";

// ---- Attribute rows
// ------------------------------------------------------------------------------

// "02 03 00 0C B0" as bytes.
std::vector<uint8_t> hex(const std::string& text);
// The characters of a text, without a terminator.
std::vector<uint8_t> ascii(const std::string& text);
// The 16 bytes of a 128-bit UUID in the order ATT sends them: the text form read backwards.
std::vector<uint8_t> uuid128_bytes(const std::string& text);
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b);

// One attribute as a test expects it: handle, type as the stand-in prints it ("0x2803" or the
// 36-character form), value, read and write requirement, read callback and its data.
struct Att {
    int handle = 0;
    std::string type{};
    std::vector<uint8_t> value{};
    int read = 0;
    int write = 0;
    std::string read_cb{};
    uint64_t cb_data = 0;

    bool operator==(const Att& other) const;
};
std::ostream& operator<<(std::ostream& out, const Att& att);
// "0x0002 0x2803 [02 03 00 0C B0] read 0 write 3"; what comparisons print.
std::string describe(const Att& att);
std::vector<Att> from_daemon(const std::vector<SimGatt::Attribute>& attributes);

// Expects `actual` to be `expected`, one attribute at a time, naming each difference.
void expect_database(const std::vector<Att>& expected, const std::vector<Att>& actual);

// ---- The signal ------------------------------------------------------------------------------

// Records every "IndicationResult" from "org.bluez" on "/" through a match rule of its own
// connection, with the signature it came with.
class IndicationResults {
public:
    explicit IndicationResults(const PrivateBus& bus);
    ~IndicationResults();
    IndicationResults(const IndicationResults&) = delete;
    IndicationResults& operator=(const IndicationResults&) = delete;

    // Dispatches until `count` signals arrived (bounded), then makes one round trip to the
    // daemon so that signals it sent before answering are in too; the bytes received.
    std::vector<uint8_t> wait_for(std::size_t count,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Signals whose signature was not "y".
    int malformed() const { return malformed_; }

private:
    static DBusHandlerResult on_message(DBusConnection*, DBusMessage* message, void* data);

    std::unique_ptr<BusClient> client_;
    std::vector<uint8_t> results_;
    int malformed_ = 0;
};

// ---- The fixture -------------------------------------------------------------------------------

// The bus and the stand-in, and the stand-in's clean end at TearDown (the plug-in's exit runs at
// shut-down), come from the base.
class CertTest : public addons::sim::BusAndDaemonTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options of bluetoothd-sim besides the plug-in directory.
    virtual std::vector<std::string> DaemonOptions() const { return {}; }

    // The methods of "org.bluez.Cert", from their own connection.
    BusClient::Reply StartCertification(const std::string& name, uint32_t quirks);
    BusClient::Reply StopCertification();
    BusClient::Reply TestNotification();
    BusClient::Reply TestIndication();
    BusClient::Reply CallCert(const char* member);

    // A remote device of `adapter`, connected, on a link of that kind ("bredr", "le-public",
    // "le-random") and security level.
    void ConnectPeer(const std::string& adapter, const std::string& address,
                     const std::string& link = "le-public", unsigned security = 1);

    std::vector<Att> Database(const std::string& adapter = kAdapter);
    // The plug-in's debug line as the stand-in prints it: "<path>:<function>() <text>".
    static std::string DebugLine(const std::string& function, const std::string& text,
                                 const std::string& source = "server");
    static std::string ErrorLine(const std::string& text);
    // How often `line` appears, as a whole line, in the stand-in's output so far.
    int LogCount(const std::string& line);
    // Waits until `line` appeared `count` times (bounded).
    bool WaitForLog(const std::string& line, int count = 1);

    std::unique_ptr<SimGatt> gatt_;
    std::unique_ptr<BusClient> tester_;  // the certification tester's connection
};

}  // namespace cert_test
