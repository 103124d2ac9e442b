/*
 * Turns fuzz input into D-Bus arguments by walking a signature and appending one value per
 * complete type. ArgumentMaker recurses: sequence() steps through neighbouring types, one()
 * chooses by type code, and container() wraps whatever its callback appends. They all draw from
 * the same input in walking order, so the same bytes, signature and words give the same arguments,
 * and an added or reordered read changes what stored inputs mean. A budget shared by the whole
 * walk and a limit on nested variants keep messages small.
 */
#include "fuzz_dbus_arguments.h"

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

namespace addons::testing {
namespace {

// The count is a byte modulo 5, so 0 to 4 elements; a byte of 9 gives 4.
constexpr int kMaxArrayElements = 4;
// Values per message: nested arrays of a few elements each would otherwise grow without bound.
constexpr int kMaxValues = 256;
// A variant names its own type; deeper nesting than this adds nothing but size.
constexpr int kMaxVariantDepth = 3;

// Each entry is exactly one complete type, as a variant holds a single value. A byte picks the
// entry modulo 10, for example 17 gives index 7, "a{sv}", so changing the list changes what
// existing inputs produce.
const char* const kVariantTypes[] = {"s", "u", "o", "y", "b", "ai", "(su)", "a{sv}", "v", "as"};

struct DbusFree {
    void operator()(char* text) const { dbus_free(text); }
};
using DbusText = std::unique_ptr<char, DbusFree>;

// In a valid signature the letter 'h' can only be the descriptor type, so a plain search finds it
// at any depth. The empty text is valid.
bool valid_signature(const std::string& text) {
    return dbus_signature_validate(text.c_str(), nullptr) &&
           text.find(DBUS_TYPE_UNIX_FD_AS_STRING) == std::string::npos;
}

// Appends values for complete types, drawing each from the input.
class ArgumentMaker {
public:
    ArgumentMaker(FuzzInput& input, const FuzzWords& words) : input_(input), words_(words) {}

    // The complete types of `types`, one after the other.
    bool sequence(DBusMessageIter* into, DBusSignatureIter* types, int depth) {
        do {
            if (dbus_signature_iter_get_current_type(types) == DBUS_TYPE_INVALID) return true;
            if (!one(into, types, depth)) return false;
        } while (dbus_signature_iter_next(types));
        return true;
    }

private:
    bool one(DBusMessageIter* into, DBusSignatureIter* type, int depth) {
        // Containers count as well as their contents: "aai" with four elements at both levels uses
        // 1 + 4 + 16 = 21. The budget may go below zero, because struct fields and top-level
        // values are still made to fit the signature; only arrays end early and variants fall back
        // to a string.
        --budget_;
        const int code = dbus_signature_iter_get_current_type(type);
        switch (code) {
        case DBUS_TYPE_ARRAY: {
            DBusSignatureIter element;
            dbus_signature_iter_recurse(type, &element);
            // libdbus needs the element type when the array is opened, so that an empty array
            // still has its full signature. Null means that memory ran out.
            DbusText element_signature(dbus_signature_iter_get_signature(&element));
            if (!element_signature) return false;
            int count = input_.byte() % (kMaxArrayElements + 1);
            return container(into, code, element_signature.get(), [&](DBusMessageIter* sub) {
                for (; count > 0 && budget_ > 0; --count) {
                    DBusSignatureIter each = element;
                    if (!one(sub, &each, depth)) return false;
                }
                return true;
            });
        }
        case DBUS_TYPE_STRUCT:
        case DBUS_TYPE_DICT_ENTRY: {
            DBusSignatureIter fields;
            dbus_signature_iter_recurse(type, &fields);
            // Structs and dict entries are opened without a contained signature; libdbus derives
            // it from the fields appended.
            return container(into, code, nullptr,
                             [&](DBusMessageIter* sub) { return sequence(sub, &fields, depth); });
        }
        case DBUS_TYPE_VARIANT: {
            // Variants at depth 0, 1 and 2 choose freely and one at depth 3 always holds a string,
            // so at most four are nested. The fallback reads no byte for the choice.
            const char* inner = depth >= kMaxVariantDepth || budget_ <= 0
                                    ? "s"
                                    : kVariantTypes[input_.choose(std::size(kVariantTypes))];
            return container(into, code, inner, [&](DBusMessageIter* sub) {
                DBusSignatureIter types;
                dbus_signature_iter_init(&types, inner);
                // Only variants add to the depth; the nesting of arrays and structs is already
                // fixed by the signature being walked.
                return one(sub, &types, depth + 1);
            });
        }
        default: return basic(into, code);
        }
    }

    bool container(DBusMessageIter* into, int type, const char* contained,
                   const std::function<bool(DBusMessageIter*)>& fill) {
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(into, type, contained, &sub)) return false;
        if (!fill(&sub)) {
            // An opened container has to be closed or abandoned before its parent is used again.
            // After this the message is incomplete, and false tells the caller so.
            dbus_message_iter_abandon_container(into, &sub);
            return false;
        }
        return dbus_message_iter_close_container(into, &sub);
    }

    bool basic(DBusMessageIter* into, int type) {
        switch (type) {
        case DBUS_TYPE_BYTE: {
            uint8_t v = input_.byte();
            return dbus_message_iter_append_basic(into, type, &v);
        }
        case DBUS_TYPE_BOOLEAN: {
            // libdbus accepts only 0 and 1 as a boolean, hence the mask.
            dbus_bool_t v = input_.byte() & 1;
            return dbus_message_iter_append_basic(into, type, &v);
        }
        case DBUS_TYPE_INT16:
        case DBUS_TYPE_UINT16: {
            auto v = input_.number<uint16_t>();
            return dbus_message_iter_append_basic(into, type, &v);
        }
        case DBUS_TYPE_INT32:
        case DBUS_TYPE_UINT32: {
            auto v = input_.number<uint32_t>();
            return dbus_message_iter_append_basic(into, type, &v);
        }
        case DBUS_TYPE_INT64:
        case DBUS_TYPE_UINT64:
        case DBUS_TYPE_DOUBLE: {
            // A double is made from the same eight raw bytes, so NaN and infinities can occur.
            auto v = input_.number<uint64_t>();
            return dbus_message_iter_append_basic(into, type, &v);
        }
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE: {
            std::string value = text(type);
            // For text types libdbus expects the address of a char pointer and copies the
            // characters, so `value` needs to live only until the append returns.
            const char* v = value.c_str();
            return dbus_message_iter_append_basic(into, type, &v);
        }
        default: return false;
        }
    }

    // A string, path or signature: a word, or the input's text when it is valid for the type.
    std::string text(int type) {
        // This byte is read for signatures too, although they ignore it. On an exhausted input it
        // is 0, and so is the choice that follows, which gives the first word if there is one.
        const bool from_words = (input_.byte() & 1) == 0;
        switch (type) {
        case DBUS_TYPE_OBJECT_PATH: {
            if (from_words && !words_.paths.empty()) {
                return words_.paths[input_.choose(words_.paths.size())];
            }
            std::string value = input_.text();
            // An empty object path is not valid, so the root path is the fallback.
            return dbus_validate_path(value.c_str(), nullptr) ? value : "/";
        }
        case DBUS_TYPE_SIGNATURE: {
            std::string value = input_.text();
            return valid_signature(value) ? value : "";
        }
        default: {
            if (from_words && !words_.strings.empty()) {
                return words_.strings[input_.choose(words_.strings.size())];
            }
            std::string value = input_.text();
            // A D-Bus string is UTF-8 without NUL.
            const bool valid =
                value.find('\0') == std::string::npos && dbus_validate_utf8(value.c_str(), nullptr);
            return valid ? value : "";
        }
        }
    }

    FuzzInput& input_;
    const FuzzWords& words_;
    int budget_ = kMaxValues;
};

}  // namespace

std::string fuzz_signature(FuzzInput& input, const std::vector<std::string>& usual) {
    const size_t choice = input.byte();
    // Three in four byte values choose from `usual`, and the quotient by 4 gives the index: with
    // four entries, 9 leaves remainder 1 and picks entry 2. Multiples of 4, and any byte when
    // `usual` is empty, read a text instead.
    if (!usual.empty() && choice % 4 != 0) return usual[(choice / 4) % usual.size()];
    std::string text = input.text();
    return valid_signature(text) ? text : "";
}

bool append_fuzz_arguments(DBusMessage* message, const std::string& signature, FuzzInput& input,
                           const FuzzWords& words) {
    if (signature.empty()) return true;
    DBusMessageIter into;
    dbus_message_iter_init_append(message, &into);
    DBusSignatureIter types;
    // The iterator does not check the signature, so it must already be valid, as fuzz_signature()
    // makes sure for the texts it reads.
    dbus_signature_iter_init(&types, signature.c_str());
    return ArgumentMaker(input, words).sequence(&into, &types, 0);
}

}  // namespace addons::testing
