/*
 * Translates between text and D-Bus arguments in both directions, for calls sent to an agent
 * object. On the way out, build_agent_call checks the member name, the signature and the argument
 * count before it creates a message, then hands each text to append_text, which range-checks and
 * encodes it. On the way back, describe_arguments walks a message and renders its top-level
 * arguments with their type codes. No state is kept between calls, and a refused input comes back
 * as false or null.
 */
#include "agent_call.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>

namespace addons::bluetoothd {

// The match is exact and case-sensitive, so "DisplayYesNo" passes while "displayyesno" does not.
bool is_known_capability(const std::string& capability) {
    for (const char* known : {"", "DisplayOnly", "DisplayYesNo", "KeyboardOnly", "NoInputNoOutput",
                              "KeyboardDisplay"}) {
        if (capability == known) return true;
    }
    return false;
}

sim::MessagePtr new_agent_call(const AgentRef& agent, const std::string& member) {
    return sim::MessagePtr(dbus_message_new_method_call(agent.owner.c_str(), agent.path.c_str(),
                                                        kAgentInterface, member.c_str()));
}

namespace {

bool parse_signed(const std::string& text, long long min, long long max, long long* out) {
    // strtoll would turn an empty text into 0 with nothing left over, so it has to be refused
    // here.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but never clears it, so an older error would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    // Text left after the digits, as in "12abc", leaves end on the 'a'. Overflow clamps to the
    // limits of long long, which a 64-bit range would accept, so only errno reveals it.
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

bool parse_unsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
    // strtoull accepts a minus sign and wraps: "-1" would become 18446744073709551615 and pass as
    // a 64-bit value.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

bool append_text(DBusMessageIter* iter, int type, const std::string& text) {
    long long s = 0;
    unsigned long long u = 0;
    switch (type) {
    case DBUS_TYPE_STRING: {
        // The UTF-8 check stops at the first NUL, as does the append, so a text with a NUL inside
        // would be sent cut short; the search covers the whole string.
        if (!dbus_validate_utf8(text.c_str(), nullptr) || text.find('\0') != std::string::npos) {
            return false;
        }
        // For string-like types libdbus wants the address of a char pointer, not the characters,
        // hence the local variable.
        const char* p = text.c_str();
        return dbus_message_iter_append_basic(iter, type, &p);
    }
    case DBUS_TYPE_OBJECT_PATH: {
        if (!dbus_validate_path(text.c_str(), nullptr)) return false;
        const char* p = text.c_str();
        return dbus_message_iter_append_basic(iter, type, &p);
    }
    case DBUS_TYPE_SIGNATURE: {
        if (!dbus_signature_validate(text.c_str(), nullptr)) return false;
        const char* p = text.c_str();
        return dbus_message_iter_append_basic(iter, type, &p);
    }
    case DBUS_TYPE_BOOLEAN: {
        if (text != "true" && text != "false") return false;
        // libdbus reads a full dbus_bool_t, which is wider than a C++ bool, so the value needs a
        // variable of that type.
        dbus_bool_t b = text == "true";
        return dbus_message_iter_append_basic(iter, type, &b);
    }
    case DBUS_TYPE_BYTE: {
        // The limit is checked before the cast: "256" is refused here, whereas the cast alone
        // would send it as 0. The other integer cases follow the same order.
        if (!parse_unsigned(text, UINT8_MAX, &u)) return false;
        unsigned char v = static_cast<unsigned char>(u);
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_INT16: {
        if (!parse_signed(text, INT16_MIN, INT16_MAX, &s)) return false;
        dbus_int16_t v = static_cast<dbus_int16_t>(s);
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_UINT16: {
        if (!parse_unsigned(text, UINT16_MAX, &u)) return false;
        dbus_uint16_t v = static_cast<dbus_uint16_t>(u);
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_INT32: {
        if (!parse_signed(text, INT32_MIN, INT32_MAX, &s)) return false;
        dbus_int32_t v = static_cast<dbus_int32_t>(s);
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_UINT32: {
        if (!parse_unsigned(text, UINT32_MAX, &u)) return false;
        dbus_uint32_t v = static_cast<dbus_uint32_t>(u);
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_INT64: {
        if (!parse_signed(text, LLONG_MIN, LLONG_MAX, &s)) return false;
        dbus_int64_t v = s;
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    case DBUS_TYPE_UINT64: {
        if (!parse_unsigned(text, ULLONG_MAX, &u)) return false;
        dbus_uint64_t v = u;
        return dbus_message_iter_append_basic(iter, type, &v);
    }
    default: return false;
    }
}

sim::MessagePtr build_agent_call(const AgentRef& agent, const std::string& member,
                                 const std::string& signature,
                                 const std::vector<std::string>& texts, std::string* error) {
    // Checked first because libdbus expects a valid member name when it creates the message; a
    // null from new_agent_call can then be reported as lack of memory.
    if (!dbus_validate_member(member.c_str(), nullptr)) {
        *error = "invalid member name '" + member + "'";
        return nullptr;
    }
    if (!dbus_signature_validate(signature.c_str(), nullptr)) {
        *error = "invalid signature '" + signature + "'";
        return nullptr;
    }
    std::vector<int> types;
    // The loop below handles a type before it looks for the next one, so an empty signature would
    // be refused as non-basic instead of meaning a call without arguments.
    if (!signature.empty()) {
        DBusSignatureIter sig;
        dbus_signature_iter_init(&sig, signature.c_str());
        do {
            int type = dbus_signature_iter_get_current_type(&sig);
            // An array such as "as" shows up as its outer code 'a', which is not basic, so
            // containers are stopped here.
            if (!dbus_type_is_basic(type) || type == DBUS_TYPE_DOUBLE ||
                type == DBUS_TYPE_UNIX_FD) {
                *error = "only basic types other than d and h can be given as text";
                return nullptr;
            }
            types.push_back(type);
        } while (dbus_signature_iter_next(&sig));
    }
    // Equal sizes let the append loop index both vectors with one counter; "ou" with a single text
    // stops here.
    if (types.size() != texts.size()) {
        *error = "signature '" + signature + "' takes " + std::to_string(types.size()) +
                 " arguments, " + std::to_string(texts.size()) + " given";
        return nullptr;
    }
    sim::MessagePtr call = new_agent_call(agent, member);
    if (!call) {
        *error = "out of memory";
        return nullptr;
    }
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    for (size_t i = 0; i < types.size(); ++i) {
        // Arguments are counted from 1 in the error: "ou" with "/d" and "-1" gives "argument 2
        // ('-1') is not a valid u". The partly filled message is dropped with its pointer on
        // return.
        if (!append_text(&iter, types[i], texts[i])) {
            *error = "argument " + std::to_string(i + 1) + " ('" + texts[i] + "') is not a valid " +
                     static_cast<char>(types[i]);
            return nullptr;
        }
    }
    return call;
}

std::vector<std::string> describe_arguments(DBusMessage* message) {
    std::vector<std::string> texts;
    DBusMessageIter iter;
    // The iterator's init returns false for a message without arguments, so the loop below can
    // rely on a first one.
    if (!message || !dbus_message_iter_init(message, &iter)) return texts;
    do {
        int type = dbus_message_iter_get_arg_type(&iter);
        std::string text(1, static_cast<char>(type));
        // The read stores as many bytes as the argument's type needs, so one union serves them
        // all, and the switch must read the member that matches the type.
        union {
            const char* str;
            dbus_bool_t b;
            unsigned char y;
            dbus_int16_t n;
            dbus_uint16_t q;
            dbus_int32_t i;
            dbus_uint32_t u;
            dbus_int64_t x;
            dbus_uint64_t t;
            double d;
        } value;
        // A descriptor argument would be duplicated by the read: it is described, not read.
        if (dbus_type_is_basic(type) && type != DBUS_TYPE_UNIX_FD) {
            dbus_message_iter_get_basic(&iter, &value);
        }
        switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        // The pointer refers to memory owned by the message, so the characters are copied into the
        // text.
        case DBUS_TYPE_SIGNATURE: text += std::string(" ") + value.str; break;
        case DBUS_TYPE_BOOLEAN: text += value.b ? " true" : " false"; break;
        // The byte is promoted to int, so 255 is written as digits and not as a character.
        case DBUS_TYPE_BYTE: text += " " + std::to_string(value.y); break;
        case DBUS_TYPE_INT16: text += " " + std::to_string(value.n); break;
        case DBUS_TYPE_UINT16: text += " " + std::to_string(value.q); break;
        case DBUS_TYPE_INT32: text += " " + std::to_string(value.i); break;
        case DBUS_TYPE_UINT32: text += " " + std::to_string(value.u); break;
        case DBUS_TYPE_INT64: text += " " + std::to_string(value.x); break;
        case DBUS_TYPE_UINT64: text += " " + std::to_string(value.t); break;
        // Written with six decimals, so 1.5 reads "d 1.500000".
        case DBUS_TYPE_DOUBLE: text += " " + std::to_string(value.d); break;
        // Containers and descriptors land here. The signature replaces the single letter, so a
        // dictionary reads "a{sv}" and not just "a"; it is null when memory runs out, hence the
        // "?".
        default: {
            char* sig = dbus_message_iter_get_signature(&iter);
            text = sig ? sig : "?";
            dbus_free(sig);
        }
        }
        texts.push_back(text);
    } while (dbus_message_iter_next(&iter));
    return texts;
}

}  // namespace addons::bluetoothd
