#include "vexa_test_fixture.h"

#include <utility>

namespace vexa_test {

namespace {

constexpr char kVexaInterface[] = "org.bluez.vexa";
constexpr char kAgentInterface[] = "org.bluez.vexa_agent";

void append_bytes(DBusMessageIter* iter, const Bytes& bytes) {
    DBusMessageIter array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    const uint8_t* data = bytes.data();
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data,
                                         static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(iter, &array);
}

// Appends basic values and byte arrays in order, to build a call in one expression.
class Appender {
public:
    explicit Appender(DBusMessage* message) { dbus_message_iter_init_append(message, &iter_); }
    Appender& string(const std::string& text) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_STRING, &p);
        return *this;
    }
    Appender& path(const std::string& text) {
        const char* p = text.c_str();
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_OBJECT_PATH, &p);
        return *this;
    }
    Appender& u16(uint16_t value) {
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT16, &value);
        return *this;
    }
    Appender& u32(uint32_t value) {
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_UINT32, &value);
        return *this;
    }
    Appender& boolean(bool value) {
        dbus_bool_t b = value ? TRUE : FALSE;
        dbus_message_iter_append_basic(&iter_, DBUS_TYPE_BOOLEAN, &b);
        return *this;
    }
    Appender& bytes(const Bytes& value) {
        append_bytes(&iter_, value);
        return *this;
    }

private:
    DBusMessageIter iter_;
};

}  // namespace

// ---- TestApplication ----------------------------------------------------------------------------

std::unique_ptr<TestApplication> TestApplication::connect(const std::string& address,
                                                          const std::string& agent_path) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TestApplication> app(new TestApplication());
    app->client_ = BusClient::connect(address);
    if (!app->client_) return nullptr;
    app->name_ = app->client_->unique_name();
    app->agent_path_ = agent_path;
    // The raw pointer stays good when the unique_ptr is moved, because the object itself stays
    // where it is on the heap.
    TestApplication* self = app.get();
    if (!app->client_->serve(agent_path, [self](DBusMessage* call) { return self->serve(call); })) {
        return nullptr;
    }
    // The thread starts last: the names are set and the handler is installed before it runs, and
    // from here on client_ belongs to it alone.
    app->thread_ = std::thread([self] { self->run(); });
    return app;
}

// Stops the thread before the members it uses are destroyed. A job already being sent is finished
// first, but queued ones are dropped, so no other thread may still be waiting in call(). After a
// failed connect there is no thread to join.
TestApplication::~TestApplication() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
}

// Alternates between sending one queued job and dispatching incoming messages, so that client_ is
// used from a single thread. The stop flag is looked at first, ahead of any queued job.
void TestApplication::run() {
    for (;;) {
        Job* job = nullptr;
        {
            // The lock covers only the queue access. serve() and the predicate below take the same
            // non-recursive mutex, so holding it while client_ works could deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            if (!jobs_.empty()) {
                job = jobs_.front();
                jobs_.pop_front();
            }
        }
        if (job != nullptr) {
            // Nothing may touch the job after set_value: it lives on the stack of call(), which is
            // then free to return.
            job->reply.set_value(client_->call(job->message, job->limit));
            continue;
        }
        // The predicate ends the dispatching when a job or a stop arrives; otherwise the 50 ms
        // limit brings the loop round again.
        client_->dispatch_until(
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                return stop_ || !jobs_.empty();
            },
            50ms);
    }
}

// Must not be called from the application's own thread, for example out of serve(), since that
// thread is the one that fulfils the promise. The message is borrowed, and a temporary's get() is
// fine because the call blocks until the reply is there.
BusClient::Reply TestApplication::call(DBusMessage* message, std::chrono::milliseconds limit) {
    Job job{message, limit, {}};
    // The future is taken before the job is queued, as the thread may fulfil the promise at once.
    std::future<BusClient::Reply> reply = job.reply.get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
    }
    return reply.get();
}

// The setting lasts until it is changed and applies to the ReadCB and WriteCB calls served from
// then on.
void TestApplication::set_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
}

void TestApplication::set_read_reply(Bytes value, uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_value_ = std::move(value);
    read_status_ = status;
}

void TestApplication::set_write_status(uint8_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_status_ = status;
}

// Gives copies in order of arrival, so the caller can read them without the lock while more calls
// come in.
std::vector<AgentCall> TestApplication::calls(const std::string& member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AgentCall> chosen;
    for (const auto& call : calls_) {
        if (member.empty() || call.member == member) chosen.push_back(call);
    }
    return chosen;
}

bool TestApplication::wait_for_calls(const std::string& member, size_t count,
                                     std::chrono::milliseconds limit) const {
    // Waiting releases the lock, which lets serve() record calls meanwhile. The count covers all
    // calls since the application connected: after two ReadCB calls, a test waiting for a new one
    // must ask for 3. Unlike in calls(), an empty member matches nothing here.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        size_t seen = 0;
        for (const auto& call : calls_) seen += call.member == member ? 1 : 0;
        return seen >= count;
    });
}

// Returns nullopt for a message it does not take, a null MessagePtr for a call it takes but leaves
// unanswered, and otherwise the reply to send.
std::optional<MessagePtr> TestApplication::serve(DBusMessage* call) {
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !dbus_message_has_interface(call, kAgentInterface)) {
        return std::nullopt;
    }
    AgentCall record;
    record.member = dbus_message_get_member(call);
    const char* device = nullptr;
    const uint8_t* value = nullptr;
    int length = 0;
    bool read = false;
    // The signature is compared before the arguments are read, so each dbus_message_get_args gets
    // variables of the matching types. The right member with a wrong signature leaves read false.
    if (dbus_message_has_signature(call, "oq") && record.member == "ReadCB") {
        read = dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                                     DBUS_TYPE_UINT16, &record.handle, DBUS_TYPE_INVALID);
    } else if (dbus_message_has_signature(call, "oqay") && record.member == "WriteCB") {
        read = dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                                     DBUS_TYPE_UINT16, &record.handle, DBUS_TYPE_ARRAY,
                                     DBUS_TYPE_BYTE, &value, &length, DBUS_TYPE_INVALID);
        // The array pointer refers to memory inside the message, so the bytes are copied into the
        // record.
        if (read) record.value.assign(value, value + length);
    } else if (dbus_message_has_signature(call, "ouy") && record.member == "IndicationResult") {
        read = dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device,
                                     DBUS_TYPE_UINT32, &record.user_value, DBUS_TYPE_BYTE,
                                     &record.byte, DBUS_TYPE_INVALID);
    } else if (dbus_message_has_signature(call, "oy") && record.member == "TxPower") {
        read = dbus_message_get_args(call, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_BYTE,
                                     &record.byte, DBUS_TYPE_INVALID);
    }
    // Calls of an unexpected shape are not recorded, so calls() and wait_for_calls() do not see
    // them. Past this point device is set.
    if (!read) return std::nullopt;
    record.device = device;

    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(record);
    // Waiters are told before the reply goes out, so a test woken by wait_for_calls cannot assume
    // that the daemon already has its answer.
    changed_.notify_all();
    const bool blocking = record.member == "ReadCB" || record.member == "WriteCB";
    if (!blocking) {
        // A plain application answers; the plug-in does not wait for it and must not mind.
        return MessagePtr(dbus_message_new_method_return(call));
    }
    switch (answer_) {
    case Answer::kSilence: return MessagePtr();
    case Answer::kError:
        return MessagePtr(
            dbus_message_new_error(call, "org.example.Error.Refused", "the application refused"));
    case Answer::kWrongShape: {
        // This reply has signature "s", where ReadCB is otherwise answered with "ayy" and WriteCB
        // with "y".
        MessagePtr reply(dbus_message_new_method_return(call));
        Appender(reply.get()).string("not a value");
        return reply;
    }
    case Answer::kReply: break;
    }
    MessagePtr reply(dbus_message_new_method_return(call));
    if (record.member == "ReadCB") {
        Appender(reply.get()).bytes(read_value_);
        // The status goes behind the array, so a value {0x42} with status 0 travels as the array
        // {0x42} followed by the byte 0.
        dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &read_status_, DBUS_TYPE_INVALID);
    } else {
        dbus_message_append_args(reply.get(), DBUS_TYPE_BYTE, &write_status_, DBUS_TYPE_INVALID);
    }
    return reply;
}

// ---- Calls --------------------------------------------------------------------------------------

MessagePtr vexa_call(const std::string& adapter_path, const char* member) {
    return addons::sim::MethodCall("org.bluez", adapter_path.c_str(), kVexaInterface, member);
}

MessagePtr register_call(const std::string& adapter_path, const std::string& agent_path) {
    MessagePtr call = vexa_call(adapter_path, "Register");
    Appender(call.get()).path(agent_path);
    return call;
}

MessagePtr find_available_call(const std::string& adapter_path, const Bytes& uuid, uint16_t count) {
    MessagePtr call = vexa_call(adapter_path, "FindAvailable");
    Appender(call.get()).bytes(uuid).u16(count);
    return call;
}

MessagePtr add_attribute_call(const std::string& adapter_path, uint16_t handle, const Bytes& uuid,
                              uint32_t read_reqs, uint32_t write_reqs, const Bytes& value,
                              bool callbacks) {
    MessagePtr call = vexa_call(adapter_path, "AddAttribute");
    Appender(call.get())
        .u16(handle)
        .bytes(uuid)
        .u32(read_reqs)
        .u32(write_reqs)
        .bytes(value)
        .boolean(callbacks);
    return call;
}

MessagePtr remove_attribute_call(const std::string& adapter_path, uint16_t handle) {
    MessagePtr call = vexa_call(adapter_path, "RemoveAttribute");
    Appender(call.get()).u16(handle);
    return call;
}

MessagePtr send_notification_call(const std::string& adapter_path, const std::string& address,
                                  uint16_t handle, uint16_t ccc_handle, const Bytes& value) {
    MessagePtr call = vexa_call(adapter_path, "SendNotification");
    Appender(call.get()).string(address).u16(handle).u16(ccc_handle).bytes(value);
    return call;
}

MessagePtr send_indication_call(const std::string& adapter_path, const std::string& address,
                                uint16_t handle, uint16_t ccc_handle, const Bytes& value,
                                uint32_t user_value) {
    MessagePtr call = vexa_call(adapter_path, "SendIndication");
    Appender(call.get()).string(address).u16(handle).u16(ccc_handle).bytes(value).u32(user_value);
    return call;
}

MessagePtr invalidate_cache_call(const std::string& adapter_path) {
    return vexa_call(adapter_path, "InvalidateCache");
}

MessagePtr register_sdp_call(const std::string& adapter_path, uint16_t handle,
                             const std::string& name) {
    MessagePtr call = vexa_call(adapter_path, "RegisterSDPRecord");
    Appender(call.get()).u16(handle).string(name);
    return call;
}

MessagePtr unregister_sdp_call(const std::string& adapter_path, uint32_t record) {
    MessagePtr call = vexa_call(adapter_path, "UnregisterSDPRecord");
    Appender(call.get()).u32(record);
    return call;
}

std::optional<uint32_t> reply_number(const BusClient::Reply& reply) {
    if (!reply.ok()) return std::nullopt;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply.message.get(), &iter)) return std::nullopt;
    const int type = dbus_message_iter_get_arg_type(&iter);
    std::optional<uint32_t> value;
    if (type == DBUS_TYPE_UINT16) {
        uint16_t v = 0;
        dbus_message_iter_get_basic(&iter, &v);
        value = v;
    } else if (type == DBUS_TYPE_UINT32) {
        uint32_t v = 0;
        dbus_message_iter_get_basic(&iter, &v);
        value = v;
    }
    if (dbus_message_iter_next(&iter)) return std::nullopt;
    return value;
}

bool empty_return(const BusClient::Reply& reply) {
    return reply.ok() &&
           dbus_message_get_type(reply.message.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
           std::string(dbus_message_get_signature(reply.message.get())).empty();
}

Bytes sample_uuid128() {
    // 0000A00C-0000-0000-0123-456789ABCDEF, read from its last byte to its first.
    return {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
            0x00, 0x00, 0x00, 0x00, 0x0C, 0xA0, 0x00, 0x00};
}

const std::vector<GatedMethod>& gated_methods() {
    static const std::vector<GatedMethod> methods = {
        {"vexa_find_available",
         [](const std::string& p) { return find_available_call(p, uuid16(0x180F), 3); }},
        {"vexa_add_attribute",
         [](const std::string& p) {
             return add_attribute_call(p, 0x0200, uuid16(0x2A19), 0, 0, {0x42}, true);
         }},
        {"vexa_remove_attribute",
         [](const std::string& p) { return remove_attribute_call(p, kValue); }},
        {"vexa_send_notification",
         [](const std::string& p) {
             return send_notification_call(p, kAnyPeer, kValue, kCcc, {1});
         }},
        {"vexa_send_indication",
         [](const std::string& p) {
             return send_indication_call(p, kAnyPeer, kValue, kCcc, {1}, 7);
         }},
        {"vexa_invalidate_cache", [](const std::string& p) { return invalidate_cache_call(p); }},
        {"vexa_register_sdp",
         [](const std::string& p) { return register_sdp_call(p, kService, "Sample"); }},
        {"vexa_unregister_sdp",
         [](const std::string& p) { return unregister_sdp_call(p, 0x10000); }},
    };
    return methods;
}

std::string debug_line(const std::string& function, const std::string& text, const char* source) {
    return std::string("bluetoothd-sim: log: D/BtDebug: external/bluetooth/bluez/vexa/") + source +
           ":" + function + "() " + text;
}

std::string error_line(const std::string& function, const std::string& text) {
    return "bluetoothd-sim: error: [external/bluetooth/bluez/vexa/server:" + function + "()] " +
           text;
}

// ---- VexaTest -----------------------------------------------------------------------------------

void VexaTest::Start(std::vector<std::string> args, bool expect_interface) {
    std::vector<std::string> adapters;
    bool no_adapter = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-adapter") no_adapter = true;
        if (args[i] == "--adapter" && i + 1 < args.size()) {
            adapters.push_back(args[i + 1].substr(0, args[i + 1].find(',')));
        }
    }
    if (adapters.empty() && !no_adapter) adapters.push_back("hci0");
    std::vector<std::string> all = {"--plugin-dir", VEXA_PLUGIN_DIR};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_NO_FATAL_FAILURE(StartDaemon(std::move(all)));
    gatt_ = std::make_unique<SimGatt>(*daemon_);
    if (!adapters.empty()) {
        path_ = daemon_->adapter_path("");
        ASSERT_FALSE(path_.empty());
    }
    if (expect_interface) {
        for (const auto& adapter : adapters) {
            ASSERT_TRUE(daemon_->wait_for_log(debug_line(
                "vexa_server_probe",
                "Registered interface on org.bluez.vexa:" + daemon_->adapter_path(adapter))))
                << daemon_->log();
        }
    }
    app_ = TestApplication::connect(bus_->address());
    ASSERT_TRUE(app_);
}

void VexaTest::StartRegistered(std::vector<std::string> args) {
    ASSERT_NO_FATAL_FAILURE(Start(std::move(args)));
    BusClient::Reply reply = app_->call(register_call(path_, kAgentPath).get());
    ASSERT_TRUE(empty_return(reply)) << reply.error_name << ": " << reply.error_message;
}

// Has a unique name of its own, so the daemon sees a sender other than the registered application.
std::unique_ptr<BusClient> VexaTest::Stranger() {
    return BusClient::connect(bus_->address());
}

void VexaTest::Drain() {
    // What the stand-in wrote before it answered the last call is in the pipe by now.
    daemon_->process().read_for(30ms);
}

// The mark is an offset into the log. Draining first puts output that is already waiting in the
// pipe before the mark, where later searches do not see it.
size_t VexaTest::Mark() {
    Drain();
    return daemon_->log().size();
}

// Searches, then checks the time, then reads more. The text is thus looked for at least once even
// with a limit of zero, and whatever the last read brought in is searched before giving up.
bool VexaTest::LoggedSince(size_t mark, const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (daemon_->log().find(text, mark) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        daemon_->process().read_for(20ms);
    }
}

// Matches do not overlap, since the search resumes behind each hit: "aa" is counted twice in
// "aaaa". The text must not be empty, or the search would never advance.
size_t VexaTest::CountSince(size_t mark, const std::string& text) {
    Drain();
    const std::string& log = daemon_->log();
    size_t count = 0;
    for (size_t at = log.find(text, mark); at != std::string::npos;
         at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

std::string VexaTest::LogSince(size_t mark) {
    Drain();
    const std::string& log = daemon_->log();
    // substr throws when the start lies beyond the end, so such a mark gives an empty string
    // instead.
    return mark < log.size() ? log.substr(mark) : std::string();
}

// Sets up the link and the power before connecting, so the connection is made with them in place.
// It uses EXPECT because gtest's ASSERT macros cannot be used in a method that returns a value;
// after a failure it carries on.
std::string VexaTest::AddDevice(const std::string& adapter, const std::string& address,
                                const std::string& kind, int tx_power, bool connect) {
    BusClient::Reply added = daemon_->add_device(adapter, address, "none");
    EXPECT_TRUE(added.ok()) << added.error_name << ": " << added.error_message;
    BusClient::Reply link = daemon_->set_device_link(adapter, address, kind, 1);
    EXPECT_TRUE(link.ok()) << link.error_name << ": " << link.error_message;
    // Zero means that no power is set, so a level of 0 cannot be asked for through this parameter.
    if (tx_power != 0) {
        BusClient::Reply power = daemon_->set_tx_power(adapter, address, tx_power);
        EXPECT_TRUE(power.ok()) << power.error_name << ": " << power.error_message;
    }
    if (!connect) return daemon_->device_path(adapter, address);
    BusClient::Reply connected = daemon_->connect_device(adapter, address);
    EXPECT_TRUE(connected.ok()) << connected.error_name << ": " << connected.error_message;
    // On this branch the path comes from the connect reply rather than from device_path.
    return addons::sim::ReplyString(connected.message.get());
}

void VexaTest::AddAttribute(uint16_t handle, const Bytes& uuid, const Bytes& value, bool callbacks,
                            uint32_t read_reqs, uint32_t write_reqs) {
    BusClient::Reply reply = app_->call(
        add_attribute_call(path_, handle, uuid, read_reqs, write_reqs, value, callbacks).get());
    ASSERT_TRUE(empty_return(reply)) << reply.error_name << ": " << reply.error_message;
}

}  // namespace vexa_test

namespace vexa_test {

void VexaTest::AddSampleService(bool callbacks, const Bytes& value) {
    // Primary service 0x180F; characteristic: read, write, notify, indicate (0x3A), value at
    // kValue, type 0x2A19.
    ASSERT_NO_FATAL_FAILURE(AddAttribute(kService, uuid16(0x2800), uuid16(0x180F), false));
    ASSERT_NO_FATAL_FAILURE(AddAttribute(kCharacteristic, uuid16(0x2803),
                                         {0x3A, kValue & 0xFF, kValue >> 8, 0x19, 0x2A}, false));
    ASSERT_NO_FATAL_FAILURE(AddAttribute(kValue, uuid16(0x2A19), value, callbacks));
    ASSERT_NO_FATAL_FAILURE(AddAttribute(kCcc, uuid16(0x2902), {0x00, 0x00}, false));
    ASSERT_NO_FATAL_FAILURE(AddAttribute(kPlain, sample_uuid128(), {0x70}, false));
}

// Returns a copy as of this call, so fetch it again after a change. An empty adapter name means
// the default one.
std::optional<SimGatt::Attribute> VexaTest::Attribute(uint16_t handle, const std::string& adapter) {
    for (auto& attribute : gatt_->attributes(adapter)) {
        if (attribute.handle == handle) return attribute;
    }
    return std::nullopt;
}

}  // namespace vexa_test
