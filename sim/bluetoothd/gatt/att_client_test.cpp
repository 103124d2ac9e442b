// The ATT rules a remote device's reads and writes meet: requirement checks against the link's
// security, the attributes' callbacks and what they may do, offsets, reply sizes and the
// per-peer client configurations.
#include "gatt/att_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_uuid.h"

namespace addons::bluetoothd {
namespace {

// Gives the tests an address to pass as a btd_device. The pointer is only handed on and compared,
// so the type needs no content.
struct fake_device {};

// What a callback saw and what it does, shared with the test through the callback data.
struct CallbackState {
    AttributeDatabase* db = nullptr;
    int calls = 0;
    // What the callback returns; anything but 0 becomes the ATT error of the access.
    uint8_t result = 0;
    btd_device* device = nullptr;
    std::string value_seen;
    std::vector<uint8_t> store;  // read callback: the value it stores first
    bool delete_itself = false;
};

// Serves as read and as write callback. It records the value before storing or deleting anything,
// so value_seen shows what was in the database when the callback was entered.
uint8_t attribute_callback(attribute* attr, gpointer data, btd_device* device) {
    auto* state = static_cast<CallbackState*>(data);
    ++state->calls;
    state->device = device;
    state->value_seen.assign(reinterpret_cast<const char*>(attr->data),
                             static_cast<size_t>(attr->len));
    // An empty store leaves the value alone, so a test cannot use it to have the callback empty
    // the value.
    if (!state->store.empty()) {
        state->db->update(attr->handle, nullptr, state->store.data(), state->store.size());
    }
    if (state->delete_itself) {
        state->db->remove(attr->handle);
        // Still readable: the record is freed only after the callback returns.
        state->value_seen += std::to_string(attr->len);
    }
    return state->result;
}

// GoogleTest builds a new fixture for each test, so no attribute, configuration or count carries
// over. The two peers are set up with different addresses only, so what one reads and the other
// does not comes from the configurations kept per address.
class AttClientTest : public ::testing::Test {
protected:
    AttClientTest() {
        peer_.address = "AA:BB:CC:DD:EE:01";
        other_.address = "AA:BB:CC:DD:EE:02";
        state_.db = &db_;
    }

    attribute* Add(uint16_t handle, uint16_t type, int read_reqs, int write_reqs,
                   const std::string& value) {
        bt_uuid_t uuid;
        bt_uuid16_create(&uuid, type);
        // The length is passed explicitly, so values may contain zero bytes.
        return db_.add(handle, uuid, read_reqs, write_reqs,
                       reinterpret_cast<const uint8_t*>(value.data()), value.size());
    }
    // The attributes given callbacks share one state, so calls counts their reads and writes
    // together.
    void WithCallbacks(attribute* attr) {
        attr->read_cb = attribute_callback;
        attr->write_cb = attribute_callback;
        attr->cb_user_data = &state_;
    }
    AttResult Read(uint16_t handle, uint16_t offset = 0, const RemoteDevice* peer = nullptr) {
        return att_read(db_, configs_, peer ? *peer : peer_, device(), handle, offset);
    }
    uint8_t Write(uint16_t handle, const std::vector<uint8_t>& value,
                  const RemoteDevice* peer = nullptr) {
        return att_write(db_, configs_, peer ? *peer : peer_, device(), handle, value.data(),
                         value.size());
    }
    btd_device* device() { return reinterpret_cast<btd_device*>(&device_); }
    static std::string Text(const AttResult& r) {
        return std::string(r.value.begin(), r.value.end());
    }

    AttributeDatabase db_;
    ClientConfigs configs_;
    RemoteDevice peer_;
    RemoteDevice other_;
    CallbackState state_;
    fake_device device_;
};

TEST_F(AttClientTest, RequirementsAreCheckedAgainstTheLinkSecurity) {
    struct Case {
        int requirement;
        int security;
        uint8_t read_error;
        uint8_t write_error;
    };
    // The two error columns differ only where access is forbidden: 0x02 for a read and 0x03 for a
    // write. A failed security check gives the same code for both.
    const Case cases[] = {
        {ATT_NONE, 1, 0, 0},
        {ATT_AUTHENTICATION, 1, 0x05, 0x05},
        {ATT_AUTHENTICATION, 2, 0, 0},
        {ATT_AUTHENTICATION, 3, 0, 0},
        {ATT_AUTHORIZATION, 1, 0x08, 0x08},
        {ATT_AUTHORIZATION, 2, 0x08, 0x08},
        {ATT_AUTHORIZATION, 3, 0, 0},
        {ATT_NOT_PERMITTED, 3, 0x02, 0x03},
        // Outside the scale: as forbidden, never as open.
        {4, 3, 0x02, 0x03},
        {-1, 3, 0x02, 0x03},
    };
    for (const Case& c : cases) {
        // Empties the database so that handle 1 can be added again with the next requirement.
        db_.clear();
        WithCallbacks(Add(1, 0xB001, c.requirement, c.requirement, "v"));
        state_.calls = 0;
        peer_.security = c.security;
        SCOPED_TRACE("requirement " + std::to_string(c.requirement) + ", security " +
                     std::to_string(c.security));
        EXPECT_EQ(Read(1).error, c.read_error);
        EXPECT_EQ(Write(1, {'w'}), c.write_error);
        // A refused access never reaches the callback.
        EXPECT_EQ(state_.calls, (c.read_error ? 0 : 1) + (c.write_error ? 0 : 1));
    }
}

TEST_F(AttClientTest, AMissingAttributeIsNotFound) {
    EXPECT_EQ(Read(7).error, 0x0A);
    EXPECT_EQ(Write(7, {1}), 0x0A);
}

TEST_F(AttClientTest, TheReadCallbackRunsFirstAndItsErrorIsThePeersError) {
    WithCallbacks(Add(1, 0xB001, ATT_NONE, ATT_NONE, "stored"));
    state_.store = {'n', 'e', 'w'};
    AttResult r = Read(1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(Text(r), "new");  // the value stored after the callback returned
    EXPECT_EQ(state_.device, device());

    // An error from the callback withholds the value from the peer but does not undo what the
    // callback stored.
    state_.result = 0x80;
    state_.store = {'x'};
    r = Read(1);
    EXPECT_EQ(r.error, 0x80);
    EXPECT_TRUE(r.value.empty());
    EXPECT_EQ(db_.find(1)->data[0], 'x');  // the callback's store stays
}

TEST_F(AttClientTest, ACallbackThatDeletesItsAttributeEndsTheReadAsNotFound) {
    WithCallbacks(Add(1, 0xB001, ATT_NONE, ATT_NONE, "abc"));
    state_.delete_itself = true;
    EXPECT_EQ(Read(1).error, 0x0A);
    // "abc" was recorded on entry, and the 3 is the length read from the record after its removal,
    // which shows that the record outlived the removal.
    EXPECT_EQ(state_.value_seen, "abc3");
    EXPECT_EQ(db_.find(1), nullptr);
}

TEST_F(AttClientTest, LongValuesAreReadIn22BytePiecesAndEveryPieceRunsTheCallback) {
    const std::string text = "11111222223333344444555556666677777888889999900000";  // 50 bytes
    WithCallbacks(Add(0x26, 0xB002, ATT_NONE, ATT_NONE, text));
    EXPECT_EQ(Text(Read(0x26, 0)), text.substr(0, 22));
    EXPECT_EQ(Text(Read(0x26, 22)), text.substr(22, 22));
    EXPECT_EQ(Text(Read(0x26, 44)), text.substr(44));
    // Offset 50 equals the length and gives an empty value without an error; 51 lies past the end
    // and gives 0x07.
    AttResult at_end = Read(0x26, 50);
    EXPECT_EQ(at_end.error, 0);
    EXPECT_TRUE(at_end.value.empty());
    EXPECT_EQ(Read(0x26, 51).error, 0x07);
    // The read at offset 51 counts as well, because the offset is checked only after the callback
    // has run.
    EXPECT_EQ(state_.calls, 5);
}

TEST_F(AttClientTest, WritesStoreTheValueBeforeTheWriteCallback) {
    // Reading is forbidden to the peer here, so the stored value is checked through the callback
    // and the database instead of a read.
    WithCallbacks(Add(1, 0xB003, ATT_NOT_PERMITTED, ATT_NONE, "old"));
    EXPECT_EQ(Write(1, {'n', 'e', 'w'}), 0);
    EXPECT_EQ(state_.value_seen, "new");
    EXPECT_EQ(state_.device, device());
    state_.result = 0x81;
    EXPECT_EQ(Write(1, {'t', 'w', 'o'}), 0x81);
    EXPECT_EQ(db_.find(1)->data[0], 't');
}

TEST_F(AttClientTest, ValuesUpTo512BytesAreWritten) {
    Add(1, 0xB003, ATT_NONE, ATT_NONE, "");
    EXPECT_EQ(Write(1, std::vector<uint8_t>(512, 7)), 0);
    EXPECT_EQ(db_.find(1)->len, 512);
    // One byte over the limit is refused before anything is stored, so the next line still finds a
    // 7 from the earlier write and not an 8.
    EXPECT_EQ(Write(1, std::vector<uint8_t>(513, 8)), 0x0D);
    EXPECT_EQ(db_.find(1)->data[0], 7);
    // An empty write is valid and leaves the attribute in place with length 0.
    EXPECT_EQ(Write(1, {}), 0);
    EXPECT_EQ(db_.find(1)->len, 0);
}

TEST_F(AttClientTest, ClientConfigurationsAreKeptPerPeer) {
    // The length 2 is needed: without it the string would end at the first zero byte and hold
    // nothing.
    Add(0x23, 0x2902, ATT_NONE, ATT_NONE, std::string("\x00\x00", 2));
    EXPECT_EQ(Write(0x23, {0x01, 0x00}), 0);
    EXPECT_EQ(Read(0x23).value, (std::vector<uint8_t>{0x01, 0x00}));
    EXPECT_EQ(Read(0x23, 0, &other_).value, (std::vector<uint8_t>{0x00, 0x00}));
    // The bytes 01 00 are kept as the number 0x0001, low byte first. A peer that wrote nothing has
    // no entry at all, which differs from an entry of 0.
    EXPECT_EQ(configs_.get(peer_.address, 0x23), 0x0001);
    EXPECT_EQ(configs_.get(other_.address, 0x23), std::nullopt);
    // The stored value is the one peers that wrote nothing see.
    EXPECT_EQ(db_.find(0x23)->data[0], 0x00);

    EXPECT_EQ(Write(0x23, {0x02, 0x00}, &other_), 0);
    EXPECT_EQ(Read(0x23, 0, &other_).value, (std::vector<uint8_t>{0x02, 0x00}));
    // The offset applies to the peer's own value too: of 02 00, only the second byte is left.
    EXPECT_EQ(Read(0x23, 1, &other_).value, (std::vector<uint8_t>{0x00}));
    EXPECT_EQ(Read(0x23).value, (std::vector<uint8_t>{0x01, 0x00}));

    // A configuration is two bytes.
    EXPECT_EQ(Write(0x23, {0x01}), 0x0D);
    EXPECT_EQ(Write(0x23, {0x01, 0x00, 0x00}), 0x0D);
    // Neither the short nor the long write changed the configuration set at the start.
    EXPECT_EQ(configs_.get(peer_.address, 0x23), 0x0001);
}

}  // namespace
}  // namespace addons::bluetoothd
