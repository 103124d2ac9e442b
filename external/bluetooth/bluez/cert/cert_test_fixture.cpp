#include "cert_test_fixture.h"

#include <cstdio>
#include <sstream>

#include "hex_text.h"

namespace cert_test {

namespace {

constexpr char kCertInterface[] = "org.bluez.Cert";
// The bus uses this rule to choose what it forwards to the listener; on_message still checks
// interface and member, as other messages also arrive on that connection.
constexpr char kResultMatch[] =
    "type='signal',sender='org.bluez',path='/',interface='org.bluez.Cert',"
    "member='IndicationResult'";

std::string hex_text(const std::vector<uint8_t>& bytes) {
    return addons::hex_text(bytes, addons::HexDigits::upper);
}

}  // namespace

std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> ascii(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> uuid128_bytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != '-') digits += c;
    }
    std::vector<uint8_t> bytes;
    for (std::size_t i = digits.size(); i >= 2; i -= 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i - 2, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A field added to Att has to be added here too, or differences in it go unnoticed, and to
// Describe, or a failure won't show them.
bool Att::operator==(const Att& other) const {
    return handle == other.handle && type == other.type && value == other.value &&
           read == other.read && write == other.write && read_cb == other.read_cb &&
           cb_data == other.cb_data;
}

std::string describe(const Att& att) {
    char handle[8];
    std::snprintf(handle, sizeof handle, "0x%04X", att.handle);
    std::string text = std::string(handle) + " " + att.type + " [" + hex_text(att.value) +
                       "] read " + std::to_string(att.read) + " write " + std::to_string(att.write);
    if (!att.read_cb.empty()) {
        text += " read_cb " + att.read_cb + " data " + std::to_string(att.cb_data);
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const Att& att) {
    return out << describe(att);
}

std::vector<Att> from_daemon(const std::vector<SimGatt::Attribute>& attributes) {
    std::vector<Att> rows;
    for (const auto& a : attributes) {
        // The plug-in sets no write callbacks; one would show as a difference in read_cb.
        std::string read_cb = a.read_cb;
        if (!a.write_cb.empty()) read_cb += " write_cb " + a.write_cb;
        rows.push_back(Att{a.handle, a.type, a.value, a.read_req, a.write_req, read_cb, a.cb_data});
    }
    return rows;
}

void expect_database(const std::vector<Att>& expected, const std::vector<Att>& actual) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < expected.size() || j < actual.size()) {
        if (j == actual.size() || (i < expected.size() && expected[i].handle < actual[j].handle)) {
            ADD_FAILURE() << "missing: " << expected[i];
            ++i;
        } else if (i == expected.size() || actual[j].handle < expected[i].handle) {
            ADD_FAILURE() << "unexpected: " << actual[j];
            ++j;
        } else {
            EXPECT_EQ(expected[i], actual[j]);
            ++i;
            ++j;
        }
    }
}

// ---- IndicationResults ------------------------------------------------------------------------

IndicationResults::IndicationResults(const PrivateBus& bus)
    : client_(BusClient::connect(bus.address())) {
    // A constructor cannot return an error, so the failure is recorded and client_ stays null,
    // which the destructor and wait_for check.
    if (!client_) {
        ADD_FAILURE() << "no connection for the signal listener";
        return;
    }
    // The filter is in place before the match rule lets signals through. Given an error to fill,
    // dbus_bus_add_match waits for the bus to reply, so a listener built before the triggering
    // call misses nothing.
    dbus_connection_add_filter(client_->get(), &IndicationResults::on_message, this, nullptr);
    addons::ScopedError error;
    dbus_bus_add_match(client_->get(), kResultMatch, error.get());
    EXPECT_FALSE(error.is_set()) << error.message();
}

// Removal needs the same function and data pointer as the registration; that pointer is this
// object, which is also why it cannot be copied.
IndicationResults::~IndicationResults() {
    if (client_) {
        dbus_connection_remove_filter(client_->get(), &IndicationResults::on_message, this);
    }
}

DBusHandlerResult IndicationResults::on_message(DBusConnection*, DBusMessage* message, void* data) {
    auto* self = static_cast<IndicationResults*>(data);
    if (dbus_message_is_signal(message, kCertInterface, "IndicationResult")) {
        uint8_t result = 0;
        // The exact signature is tested first, so a signal with further arguments after the byte
        // counts as malformed.
        if (dbus_message_has_signature(message, "y") &&
            dbus_message_get_args(message, nullptr, DBUS_TYPE_BYTE, &result, DBUS_TYPE_INVALID)) {
            self->results_.push_back(result);
        } else {
            ++self->malformed_;
        }
    }
    // Leaves the message to other handlers, as the filter only observes.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

std::vector<uint8_t> IndicationResults::wait_for(std::size_t count,
                                                 std::chrono::milliseconds limit) {
    // Results are never cleared, so the count is a total since construction: after one signal,
    // waiting for the next takes a count of 2. With 0 the condition holds at once, and the round
    // trip below is what brings in a signal that should not have come.
    if (!client_) return {};
    client_->dispatch_until([&] { return results_.size() >= count; }, limit);
    // The daemon answers this call after it sent whatever it had sent before; the bus keeps
    // the order of one sender's messages to one receiver.
    auto ping = addons::sim::MethodCall("org.bluez", "/", "org.freedesktop.DBus.Peer", "Ping");
    client_->call(ping.get());
    return results_;
}

// ---- CertTest ---------------------------------------------------------------------------------

void CertTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(BusAndDaemonTest::SetUp());
    std::vector<std::string> options = {"--plugin-dir", CERT_PLUGIN_DIR};
    for (const auto& option : DaemonOptions()) options.push_back(option);
    ASSERT_NO_FATAL_FAILURE(StartDaemon(std::move(options)));
    gatt_ = std::make_unique<SimGatt>(*daemon_);
    tester_ = BusClient::connect(bus_->address());
    ASSERT_TRUE(tester_);
}

void CertTest::TearDown() {
    tester_.reset();
    gatt_.reset();
    BusAndDaemonTest::TearDown();
}

BusClient::Reply CertTest::CallCert(const char* member) {
    auto call = addons::sim::MethodCall("org.bluez", "/", kCertInterface, member);
    return tester_->call(call.get());
}

BusClient::Reply CertTest::StartCertification(const std::string& name, uint32_t quirks) {
    auto call = addons::sim::MethodCall("org.bluez", "/", kCertInterface, "StartCertification");
    // libdbus takes the address of each argument, for a string the address of a char pointer,
    // hence the two locals.
    const char* text = name.c_str();
    dbus_uint32_t bits = quirks;
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_UINT32, &bits,
                             DBUS_TYPE_INVALID);
    return tester_->call(call.get());
}

BusClient::Reply CertTest::StopCertification() {
    return CallCert("StopCertification");
}
BusClient::Reply CertTest::TestNotification() {
    return CallCert("TestNotification");
}
BusClient::Reply CertTest::TestIndication() {
    return CallCert("TestIndication");
}

// Link kind and security are set before connecting, so the connection comes up with them. A failed
// assertion returns from this helper only; the calling test goes on.
void CertTest::ConnectPeer(const std::string& adapter, const std::string& address,
                           const std::string& link, unsigned security) {
    auto added = daemon_->add_device(adapter, address, "none");
    ASSERT_TRUE(added.ok()) << added.error_name << ": " << added.error_message;
    auto linked = daemon_->set_device_link(adapter, address, link, security);
    ASSERT_TRUE(linked.ok()) << linked.error_name << ": " << linked.error_message;
    auto connected = daemon_->connect_device(adapter, address);
    ASSERT_TRUE(connected.ok()) << connected.error_name << ": " << connected.error_message;
}

std::vector<Att> CertTest::Database(const std::string& adapter) {
    return from_daemon(gatt_->attributes(adapter));
}

// Must match the printed line exactly, because LogCount compares whole lines. Function "f" with
// text "x" ends in "cert/server:f() x".
std::string CertTest::DebugLine(const std::string& function, const std::string& text,
                                const std::string& source) {
    return "bluetoothd-sim: log: D/BtDebug: external/bluetooth/bluez/cert/" + source + ":" +
           function + "() " + text;
}

std::string CertTest::ErrorLine(const std::string& text) {
    return "bluetoothd-sim: error: " + text;
}

int CertTest::LogCount(const std::string& line) {
    std::istringstream in(daemon_->log());
    std::string each;
    int count = 0;
    while (std::getline(in, each)) count += each == line;
    return count;
}

// The count is a total since the daemon started, so a second occurrence needs 2. A line already
// logged returns at once; otherwise more output is read in slices of 20 ms for up to ten seconds.
bool CertTest::WaitForLog(const std::string& line, int count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LogCount(line) < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        daemon_->process().read_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace cert_test
