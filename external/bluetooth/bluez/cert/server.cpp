// The certification server: the control interface "org.bluez.Cert" on "/", one record per
// adapter, the three test databases a tester installs through it, the test notification and
// indication, and the read callbacks some test attributes carry.
//
// Threads: none of its own. The daemon calls every entry point (init, exit, probe, remove, the
// method handlers, the indication callback, the read callbacks) from its one main loop, so the
// state below is never touched concurrently and needs no lock.
#include "server.h"

#include <bluetooth/bluetooth.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bt_uuid.h"
#include "cert_log.h"
#include "dbus_handles.h"

namespace {

using cert::debug;
using cert::kServerSource;

constexpr char kCertInterface[] = "org.bluez.Cert";
constexpr char kCertPath[] = "/";

// One per adapter the driver was probed with; every per-adapter step works on the record.
struct cert_adapter {
    btd_adapter* adapter;  // the daemon's, borrowed: the daemon removes it from us before it goes
};

// The plug-in's state, one per process. quirks and the three handles keep what the last
// installation left and are never reset: a tester's notification and indication tests rely on
// them after the database that set them was replaced.
struct CertState {
    addons::ConnectionPtr connection;  // our reference to the daemon's bus connection
    std::vector<std::unique_ptr<cert_adapter>> adapters;  // in probe order
    uint32_t quirks = 0;
    uint16_t handle_ccc = 0;
    uint16_t notify_handle = 0;
    uint16_t indicate_handle = 0;
};
CertState state;

// ---- The vocabulary of the database tables -----------------------------------------------------

// Access requirements on the daemon's scale.
enum Requirement : int {
    None = ATT_NONE,
    Authentication = ATT_AUTHENTICATION,
    Forbidden = ATT_NOT_PERMITTED,
};

// A handle of a shared block, written `b + 2` as a handle or inside a value.
struct Offset {
    uint16_t value;
};
struct BaseHandle {
    constexpr Offset operator+(int offset) const { return Offset{static_cast<uint16_t>(offset)}; }
};
constexpr BaseHandle b{};

// A row's handle: an offset from the block's base. The fixed tables are added from base 0, so
// their handles are written as they are.
struct At {
    constexpr At(int handle) : offset(static_cast<uint16_t>(handle)) {}
    constexpr At(BaseHandle) : offset(0) {}
    constexpr At(Offset handle) : offset(handle.value) {}
    uint16_t offset;
};

struct Uuid128 {
    const char* text;  // "0000A00C-0000-0000-0123-456789ABCDEF"
};
struct Text {
    const char* characters;  // stored without the terminator
};

// The 128-bit test types.
constexpr Uuid128 k128_A00C{"0000A00C-0000-0000-0123-456789ABCDEF"};
constexpr Uuid128 k128_B00B{"0000B00B-0000-0000-0123-456789ABCDEF"};
constexpr Uuid128 k128_B009{"0000B009-0000-0000-0123-456789ABCDEF"};
constexpr Uuid128 k128_D5D4{"0000D5D4-0000-0000-0123-456789ABCDEF"};
constexpr Uuid128 k128_D9D2{"0000D9D2-0000-0000-0123-456789ABCDEF"};
constexpr Uuid128 k128_D9D3{"0000D9D3-0000-0000-0123-456789ABCDEF"};

// An attribute type: a 16-bit UUID as a number, a 128-bit one by its text form.
struct Type {
    constexpr Type(int number) : uuid16(static_cast<uint16_t>(number)) {}
    constexpr Type(Uuid128 uuid) : uuid128(uuid.text) {}
    uint16_t uuid16 = 0;
    const char* uuid128 = nullptr;
};

// One piece of a value: a byte; a handle of the block (two bytes, little-endian); a 128-bit UUID
// (its 16 bytes least significant first, the mirror of the text form); a text (its characters).
struct Piece {
    enum class Kind : uint8_t { end, byte, handle, uuid128, text };
    constexpr Piece() = default;
    constexpr Piece(int byte) : kind(Kind::byte), number(static_cast<uint16_t>(byte)) {}
    constexpr Piece(Offset handle) : kind(Kind::handle), number(handle.value) {}
    constexpr Piece(Uuid128 uuid) : kind(Kind::uuid128), text(uuid.text) {}
    constexpr Piece(Text characters) : kind(Kind::text), text(characters.characters) {}
    Kind kind = Kind::end;
    uint16_t number = 0;
    const char* text = nullptr;
};
constexpr std::size_t kMaxPieces = 8;

// What a row asks of the installer besides the add itself.
enum class Note : uint8_t {
    none,
    // The client configuration the test notifications and indications name: handle_ccc takes
    // this handle just before the add.
    ccc,
    // The handle they send: notify_handle and indicate_handle take this handle just before the
    // add, that is right after the add of the service declaration before it.
    test_handle,
    // Readable over one kind of link only: a log line just before the add, then the added
    // record gets service_brle_read_cb with callback data 0 (BR/EDR) or 1 (LE).
    br_edr_only,
    le_only,
};

struct Row {
    At handle;
    Type type;
    Piece value[kMaxPieces];
    int read;
    int write;
    Note note = Note::none;
};

// The test variants of "large1": each bit of quirks makes one attribute ask for authentication
// or gives it the authenticated-read callback (callback data 0).
enum class Variant : uint8_t { read_authentication, write_authentication, authenticated_read_cb };
struct Quirk {
    uint32_t mask;
    uint16_t handle;
    Variant variant;
};

// clang-format off

constexpr Quirk kLarge1Quirks[] = {
    {0x01, 0x0012, Variant::read_authentication},    // read 1 instead of 0
    {0x02, 0x0026, Variant::read_authentication},    // read 1 instead of 0
    {0x04, 0x0096, Variant::read_authentication},    // read 1 instead of 3
    {0x08, 0x0092, Variant::read_authentication},    // read 1 instead of 0
    {0x10, 0x0012, Variant::write_authentication},   // write 1 instead of 0
    {0x20, 0x0095, Variant::write_authentication},   // write 1 instead of 0
    {0x40, 0x0092, Variant::authenticated_read_cb},  // check_authenticated_cb, data 0
};

// ---- The shared service blocks, from a base handle b -----------------------------------------

// register_gap_service: generic access 0x1800 (device name, appearance, connection parameters).
constexpr Row kGapService[] = {
    // handle type    value                                             read  write
    {b,      0x2800, {0x00, 0x18},                                     None, Forbidden},
    {b + 1,  0x2803, {0x02, b + 2, 0x00, 0x2A},                        None, Forbidden},
    {b + 2,  0x2A00, {Text{"Test Database"}},                          None, Forbidden},
    {b + 3,  0x2803, {0x02, b + 4, 0x01, 0x2A},                        None, Forbidden},
    {b + 4,  0x2A01, {0x11, 0x00},                                     None, Forbidden},
    {b + 5,  0x2803, {0x02, b + 6, 0x04, 0x2A},                        None, Forbidden},
    // interval 100 to 200 (x 1.25 ms), latency 0, supervision time-out 2000 (x 10 ms)
    {b + 6,  0x2A04, {0x64, 0x00, 0xC8, 0x00, 0x00, 0x00, 0xD0, 0x07}, None, Forbidden},
};

// register_gatt_service: generic attribute 0x1801 (service changed, indicate only).
constexpr Row kGattService[] = {
    // handle type    value                       read       write
    {b,      0x2800, {0x01, 0x18},               None,      Forbidden},
    {b + 1,  0x2803, {0x20, b + 2, 0x05, 0x2A},  None,      Forbidden},
    {b + 2,  0x2A05, {0x01, 0x00, 0xFF, 0xFF},   Forbidden, Forbidden},  // 0x0001 to 0xFFFF
};

// register_notify_service: test service 0xA00B, one characteristic with client and server
// configuration descriptors.
constexpr Row kNotifyService[] = {
    // handle type    value                       read  write
    {b,      0x2800, {0x0B, 0xA0},               None, Forbidden},
    {b + 1,  0x2803, {0x0A, b + 2, 0x04, 0xB0},  None, Forbidden},
    {b + 2,  0xB004, {0x04},                     None, None},
    {b + 3,  0x2902, {0x00, 0x00},               None, None,      Note::ccc},
    {b + 4,  0x2903, {0x00, 0x00},               None, None},
};

// ---- "db1": register_service_brle, at fixed handles ------------------------------------------

// Test service 0xA00B: one value readable over BR/EDR only, one over LE only.
constexpr Row kServiceBrle[] = {
    // handle type    value                           read  write
    {0x0020, 0x2800, {0x0B, 0xA0},                   None, Forbidden},
    {0x0021, 0x2803, {0x0A, 0x22, 0x00, 0x04, 0xB0}, None, Forbidden},
    {0x0022, 0xB004, {0x04},                         None, None,      Note::br_edr_only},
    {0x0023, 0x2902, {0x00, 0x00},                   None, None,      Note::ccc},
    {0x0024, 0x2803, {0x0A, 0x25, 0x00, 0x04, 0xB0}, None, Forbidden},
    {0x0025, 0xB004, {0x04},                         None, None,      Note::le_only},
    {0x0026, 0x2902, {0x00, 0x00},                   None, None,      Note::ccc},
};

// ---- "large1", at fixed handles, as installed with quirks 0 ----------------------------------

// 0x0001 to 0x0032, before the shared blocks at 0x0040, 0x0050 and 0x0060.
constexpr Row kLarge1Low[] = {
    // handle type       value                                   read       write
    // secondary service 0xA00D
    {0x0001, 0x2801,    {0x0D, 0xA0},                           None,      Forbidden},
    {0x0002, 0x2803,    {0x02, 0x03, 0x00, 0x0C, 0xB0},         None,      Forbidden},
    {0x0003, 0xB00C,    {0x0C},                                 None,      Forbidden},
    {0x0004, 0x2803,    {0x02, 0x05, 0x00, k128_B00B},          None,      Forbidden},
    {0x0005, k128_B00B, {0x0B},                                 None,      Forbidden},
    // primary service 0xA00D: read, write without response, write, notify, indicate
    {0x0010, 0x2800,    {0x0D, 0xA0},                           None,      Forbidden},
    {0x0011, 0x2803,    {0x3E, 0x12, 0x00, 0x06, 0xB0},         None,      Forbidden,
                                                                           Note::test_handle},
    {0x0012, 0xB006,    {0x06},                                 None,      None},
    // primary service 0xA00A including 0x0001-0x0005 and the 128-bit 0x0090-0x0096
    {0x0020, 0x2800,    {0x0A, 0xA0},                           None,      Forbidden},
    {0x0021, 0x2802,    {0x01, 0x00, 0x05, 0x00, 0x0D, 0xA0},   None,      Forbidden},
    {0x0022, 0x2802,    {0x90, 0x00, 0x96, 0x00},               None,      Forbidden},
    {0x0023, 0x2803,    {0x02, 0x24, 0x00, 0x01, 0xB0},         None,      Forbidden},
    {0x0024, 0xB001,    {0x01},                                 None,      Forbidden},
    {0x0025, 0x2803,    {0x0A, 0x26, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x0026, 0xB002,    {Text{"11111222223333344444555556666677777888889999900000"}},
                                                                None,      None},
    {0x0027, 0x2803,    {0x08, 0x28, 0x00, 0x03, 0xB0},         None,      Forbidden},
    {0x0028, 0xB003,    {0x03},                                 Forbidden, None},
    // primary service 0xA00A with a write-only value
    {0x0030, 0x2800,    {0x0A, 0xA0},                           None,      Forbidden},
    {0x0031, 0x2803,    {0x08, 0x32, 0x00, 0x07, 0xB0},         None,      Forbidden},
    {0x0032, 0xB007,    {0x07},                                 Forbidden, None},
};

// 0x0070 to 0x00AE, after the shared blocks.
constexpr Row kLarge1High[] = {
    // handle type       value                                   read       write
    // primary service 0xA00B: extended properties (reliable write, writable auxiliaries),
    // user description, presentation format (format 4, exponent 0, unit 0x3001, name space 0,
    // description 0x3111), a 128-bit descriptor holding "D"
    {0x0070, 0x2800,    {0x0B, 0xA0},                           None,      Forbidden},
    {0x0071, 0x2803,    {0x8A, 0x72, 0x00, 0x05, 0xB0},         None,      Forbidden},
    {0x0072, 0xB005,    {0x05, 0x00},                           None,      None},
    {0x0073, 0x2900,    {0x03, 0x00},                           None,      Forbidden},
    {0x0074, 0x2901,    {Text{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"}},   None,      None},
    {0x0075, 0x2904,    {0x04, 0x00, 0x01, 0x30, 0x00, 0x11, 0x31},
                                                                None,      Forbidden},
    {0x0076, k128_D5D4, {0x44},                                 None,      Forbidden},
    // primary service 0xA00B
    {0x0080, 0x2800,    {0x0B, 0xA0},                           None,      Forbidden},
    {0x0081, 0x2803,    {0x02, 0x82, 0x00, 0x08, 0xB0},         None,      Forbidden},
    {0x0082, 0xB008,    {0x08},                                 None,      Forbidden},
    // primary service 128-bit A00C including 0x0001-0x0005: 128-bit characteristic and
    // descriptors
    {0x0090, 0x2800,    {k128_A00C},                            None,      Forbidden},
    {0x0091, 0x2802,    {0x01, 0x00, 0x05, 0x00, 0x0D, 0xA0},   None,      Forbidden},
    {0x0092, 0x2803,    {0x8A, 0x93, 0x00, k128_B009},          None,      Forbidden},
    {0x0093, k128_B009, {0x09},                                 None,      None},
    {0x0094, 0x2900,    {0x01, 0x00},                           None,      Forbidden},
    {0x0095, k128_D9D2, {0x22},                                 None,      None},
    {0x0096, k128_D9D3, {0x33},                                 Forbidden, None},
    // primary service 128-bit A00C: values of 21 to 23 and 43 to 45 bytes
    {0x00A0, 0x2800,    {k128_A00C},                            None,      Forbidden},
    {0x00A1, 0x2803,    {0x02, 0xA2, 0x00, 0x0A, 0xB0},         None,      Forbidden},
    {0x00A2, 0xB00A,    {0x0A},                                 None,      Forbidden},
    {0x00A3, 0x2803,    {0x0A, 0xA4, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00A4, 0xB002,    {Text{"111112222233333444445"}},        None,      None},
    {0x00A5, 0x2803,    {0x0A, 0xA6, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00A6, 0xB002,    {Text{"2222233333444445555566"}},       None,      None},
    {0x00A7, 0x2803,    {0x0A, 0xA8, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00A8, 0xB002,    {Text{"33333444445555566666777"}},      None,      None},
    {0x00A9, 0x2803,    {0x0A, 0xAA, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00AA, 0xB002,    {Text{"1111122222333334444455555666667777788888999"}},
                                                                None,      None},
    {0x00AB, 0x2803,    {0x0A, 0xAC, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00AC, 0xB002,    {Text{"22222333334444455555666667777788888999990000"}},
                                                                None,      None},
    {0x00AD, 0x2803,    {0x0A, 0xAE, 0x00, 0x02, 0xB0},         None,      Forbidden},
    {0x00AE, 0xB002,    {Text{"333334444455555666667777788888999990000011111"}},
                                                                None,      None},
};

// clang-format on

// ---- Installing a table ------------------------------------------------------------------------

bt_uuid_t type_of(const Type& type) {
    bt_uuid_t uuid{};
    if (type.uuid128 != nullptr) {
        bt_string_to_uuid(&uuid, type.uuid128);
    } else {
        bt_uuid16_create(&uuid, type.uuid16);
    }
    return uuid;
}

// A row's value, built on the stack: an installation allocates nothing of its own, so that it
// cannot fail half-way for want of memory (the daemon copies each value).
constexpr std::size_t kMaxValueSize = 64;
struct Value {
    uint8_t bytes[kMaxValueSize];
    std::size_t size = 0;
    void append(const uint8_t* data, std::size_t length) {
        std::memcpy(bytes + size, data, length);
        size += length;
    }
};

constexpr std::size_t value_size(const Row& row) {
    std::size_t size = 0;
    for (const Piece& piece : row.value) {
        switch (piece.kind) {
        case Piece::Kind::end: return size;
        case Piece::Kind::byte: size += 1; break;
        case Piece::Kind::handle: size += 2; break;
        case Piece::Kind::uuid128: size += 16; break;
        case Piece::Kind::text: size += std::char_traits<char>::length(piece.text); break;
        }
    }
    return size;
}
template <std::size_t N>
constexpr bool values_fit(const Row (&rows)[N]) {
    for (const Row& row : rows) {
        if (value_size(row) > kMaxValueSize) return false;
    }
    return true;
}
static_assert(values_fit(kGapService) && values_fit(kGattService) && values_fit(kNotifyService) &&
                  values_fit(kServiceBrle) && values_fit(kLarge1Low) && values_fit(kLarge1High),
              "every value of the test databases fits the value buffer");

// The bytes of a row's value.
void build_value(const Row& row, uint16_t base, Value& out) {
    out.size = 0;
    for (const Piece& piece : row.value) {
        switch (piece.kind) {
        case Piece::Kind::end: return;
        case Piece::Kind::byte: {
            const uint8_t byte = static_cast<uint8_t>(piece.number);
            out.append(&byte, 1);
            break;
        }
        case Piece::Kind::handle: {
            auto handle = static_cast<uint16_t>(base + piece.number);
            const uint8_t bytes[] = {static_cast<uint8_t>(handle & 0xFF),
                                     static_cast<uint8_t>(handle >> 8)};
            out.append(bytes, sizeof bytes);
            break;
        }
        case Piece::Kind::uuid128: {
            bt_uuid_t uuid{};
            bt_string_to_uuid(&uuid, piece.text);
            out.append(uuid.value.u128.data, sizeof uuid.value.u128.data);
            break;
        }
        case Piece::Kind::text:
            out.append(reinterpret_cast<const uint8_t*>(piece.text), std::strlen(piece.text));
            break;
        }
    }
}

void set_read_callback(attribute* added, btd_attribute_cb callback, guint data) {
    added->read_cb = callback;
    added->cb_user_data = GUINT_TO_POINTER(data);
}

// Adds the rows of one block in order, their handles counted from `base`, with the variants of
// `quirks` that concern them. `builder` names the function whose table it is, for its log lines.
// Every add is made whatever became of the one before: a refused add leaves a gap, unreported.
template <std::size_t N>
void add_rows(cert_adapter* record, uint16_t base, const Row (&rows)[N], const char* builder,
              uint32_t quirks = 0) {
    Value value;  // one buffer for every row: the daemon copies the value
    for (const Row& row : rows) {
        auto handle = static_cast<uint16_t>(base + row.handle.offset);
        int read = row.read;
        int write = row.write;
        bool authenticated_read = false;
        for (const Quirk& quirk : kLarge1Quirks) {
            if ((quirks & quirk.mask) == 0 || quirk.handle != handle) continue;
            switch (quirk.variant) {
            case Variant::read_authentication: read = Authentication; break;
            case Variant::write_authentication: write = Authentication; break;
            case Variant::authenticated_read_cb: authenticated_read = true; break;
            }
        }

        switch (row.note) {
        case Note::ccc: state.handle_ccc = handle; break;
        case Note::test_handle: state.notify_handle = state.indicate_handle = handle; break;
        case Note::br_edr_only:
            debug(kServerSource, builder, " BR/EDR only handle=0x%04x", handle);
            break;
        case Note::le_only: debug(kServerSource, builder, "LE only handle=0x%04x", handle); break;
        case Note::none: break;
        }

        bt_uuid_t type = type_of(row.type);
        build_value(row, base, value);
        attribute* added = attrib_db_add(record->adapter, handle, &type, read, write, value.bytes,
                                         static_cast<int>(value.size));
        if (added == nullptr) continue;
        if (row.note == Note::br_edr_only) set_read_callback(added, service_brle_read_cb, 0);
        if (row.note == Note::le_only) set_read_callback(added, service_brle_read_cb, 1);
        if (authenticated_read) set_read_callback(added, check_authenticated_cb, 0);
    }
}

// ---- The builders and installers
// -----------------------------------------------------------------

void register_gap_service(cert_adapter* record, uint16_t base) {
    add_rows(record, base, kGapService, __func__);
}

void register_gatt_service(cert_adapter* record, uint16_t base) {
    add_rows(record, base, kGattService, __func__);
}

void register_notify_service(cert_adapter* record, uint16_t base) {
    add_rows(record, base, kNotifyService, __func__);
}

void register_service_brle(cert_adapter* record) {
    add_rows(record, 0, kServiceBrle, __func__);
}

// Every installation starts from an empty database: whatever the server held goes.
void restart_empty(cert_adapter* record) {
    btd_adapter_gatt_server_stop(record->adapter);
    btd_adapter_gatt_server_start(record->adapter, TRUE);
}

void register_small_database(cert_adapter* record) {
    debug(kServerSource, __func__);
    restart_empty(record);
    register_gap_service(record, 0x0001);
    register_gatt_service(record, 0x0010);
    register_notify_service(record, 0x0020);
}

void register_db1_database(cert_adapter* record) {
    debug(kServerSource, __func__);
    restart_empty(record);
    register_gap_service(record, 0x0001);
    register_gatt_service(record, 0x0010);
    register_service_brle(record);
}

void register_large_database_1(cert_adapter* record) {
    debug(kServerSource, __func__);
    restart_empty(record);
    add_rows(record, 0, kLarge1Low, __func__, state.quirks);
    register_gap_service(record, 0x0040);
    register_gatt_service(record, 0x0050);
    register_notify_service(record, 0x0060);
    add_rows(record, 0, kLarge1High, __func__, state.quirks);
}

// ---- The control interface -------------------------------------------------------------------

// The any-peer address: the test notification and indication go to every connected peer.
constexpr bdaddr_t kAnyPeer = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
constexpr uint8_t kTestValue[] = {0x00};

// Every method makes its reply before it acts: a call that cannot be answered for want of
// memory changes nothing (the daemon then answers for the handler that gave no reply).
addons::MessagePtr empty_reply(DBusMessage* message) {
    return addons::MessagePtr(dbus_message_new_method_return(message));
}

DBusMessage* start_cert(DBusConnection*, DBusMessage* message, void*) noexcept {
    const char* db_name = nullptr;
    dbus_uint32_t quirks = 0;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &db_name, DBUS_TYPE_UINT32,
                               &quirks, DBUS_TYPE_INVALID)) {
        error("Invalid arguments");
        return nullptr;
    }
    debug(kServerSource, __func__, " db_name=%s, quirks=%d", db_name, static_cast<int>(quirks));

    void (*install)(cert_adapter*) = nullptr;
    if (g_ascii_strcasecmp(db_name, "small") == 0) {
        install = register_small_database;
    } else if (g_ascii_strcasecmp(db_name, "large1") == 0) {
        install = register_large_database_1;
    } else if (g_ascii_strcasecmp(db_name, "db1") == 0) {
        install = register_db1_database;
    }
    if (install == nullptr) {
        error("Invalid DB name");
        return btd_error_invalid_args(message);
    }

    addons::MessagePtr reply = empty_reply(message);
    if (!reply) return nullptr;
    state.quirks = quirks;
    for (const auto& record : state.adapters) install(record.get());
    return reply.release();
}

// Each per-adapter step logs under its established name ("__stop_cert" and the two below),
// which an identifier of ours cannot be: a leading double underscore is reserved.
void stop_adapter_cert(cert_adapter* record) {
    debug(kServerSource, "__stop_cert");
    btd_adapter_gatt_server_stop(record->adapter);
    btd_adapter_gatt_server_start(record->adapter, FALSE);
}

DBusMessage* stop_cert(DBusConnection*, DBusMessage* message, void*) noexcept {
    addons::MessagePtr reply = empty_reply(message);
    if (!reply) return nullptr;
    for (const auto& record : state.adapters) stop_adapter_cert(record.get());
    return reply.release();
}

void send_test_notification(cert_adapter* record) {
    debug(kServerSource, "__test_notification");
    queue_notification(record->adapter, &kAnyPeer, state.notify_handle, state.handle_ccc,
                       kTestValue, sizeof kTestValue);
}

DBusMessage* test_notification(DBusConnection*, DBusMessage* message, void*) noexcept {
    addons::MessagePtr reply = empty_reply(message);
    if (!reply) return nullptr;
    for (const auto& record : state.adapters) send_test_notification(record.get());
    return reply.release();
}

void ind_result_cb(uint8_t status, gpointer, btd_device*, gpointer) noexcept {
    uint8_t result = status;
    debug(kServerSource, __func__, "%d", status);
    gboolean sent =
        g_dbus_emit_signal(state.connection.get(), kCertPath, kCertInterface, "IndicationResult",
                           DBUS_TYPE_BYTE, &result, DBUS_TYPE_INVALID);
    debug(kServerSource, __func__, "%d", sent ? 1 : 0);
}

void send_test_indication(cert_adapter* record) {
    debug(kServerSource, "__test_indication");
    queue_indication(record->adapter, &kAnyPeer, state.indicate_handle, state.handle_ccc,
                     kTestValue, sizeof kTestValue, ind_result_cb, record);
}

DBusMessage* test_indication(DBusConnection*, DBusMessage* message, void*) noexcept {
    addons::MessagePtr reply = empty_reply(message);
    if (!reply) return nullptr;
    for (const auto& record : state.adapters) send_test_indication(record.get());
    return reply.release();
}

const GDBusMethodTable kCertMethods[] = {
    {"StartCertification", "su", "", start_cert, 0, 0},
    {"StopCertification", "", "", stop_cert, 0, 0},
    {"TestNotification", "", "", test_notification, 0, 0},
    {"TestIndication", "", "", test_indication, 0, 0},
    {},
};

const GDBusSignalTable kCertSignals[] = {
    {"IndicationResult", "y", 0},
    {},
};

// ---- The adapter driver ------------------------------------------------------------------------

// Probing fails only for want of memory: -ENOMEM, with an error line, and no record.
int cert_server_probe(btd_adapter* adapter) noexcept {
    std::unique_ptr<cert_adapter> record(new (std::nothrow) cert_adapter{adapter});
    if (record) {
        try {
            state.adapters.push_back(std::move(record));
            return 0;
        } catch (const std::bad_alloc&) {
        }
    }
    error("Out of memory");
    return -ENOMEM;
}

void cert_server_remove(btd_adapter* adapter) noexcept {
    auto found = std::find_if(state.adapters.begin(), state.adapters.end(),
                              [adapter](const auto& record) { return record->adapter == adapter; });
    if (found != state.adapters.end()) state.adapters.erase(found);
}

}  // namespace

extern "C" {

BTD_EXPORT struct btd_adapter_driver cert_server_driver = {
    "gatt-cert-server",
    cert_server_probe,
    cert_server_remove,
};

BTD_EXPORT int cert_server_init(void) {
    addons::ConnectionPtr connection(dbus_bus_get(DBUS_BUS_SYSTEM, nullptr));
    if (!connection) return -5;
    state.connection = std::move(connection);
    if (!g_dbus_register_interface(state.connection.get(), kCertPath, kCertInterface, kCertMethods,
                                   kCertSignals, nullptr, nullptr, nullptr)) {
        error("D-Bus failed to register %s interface", kCertInterface);
        state.connection.reset();
        return -1;
    }
    debug(kServerSource, __func__, "Registered interface %s on", kCertInterface);
    btd_register_adapter_driver(&cert_server_driver);
    return 0;
}

BTD_EXPORT void cert_server_exit(void) {
    btd_unregister_adapter_driver(&cert_server_driver);
}

BTD_EXPORT uint8_t service_brle_read_cb(struct attribute*, gpointer user_data,
                                        struct btd_device* device) {
    bdaddr_t address{};
    uint8_t type = BTD_ADDR_BREDR;
    device_get_address(device, &address, &type);
    bool bredr_only = GPOINTER_TO_UINT(user_data) == 0;
    bool bredr_link = type == BTD_ADDR_BREDR;
    return bredr_only == bredr_link ? 0 : ATT_ECODE_IO;
}

BTD_EXPORT uint8_t check_authenticated_cb(struct attribute*, gpointer, struct btd_device* device) {
    return device_is_seclevel_sufficient(device, BTD_SECURITY_HIGH) ? 0 : ATT_ECODE_AUTHENTICATION;
}

}  // extern "C"
