/*
 * Turns a line-based description into the bytes of a firmware script, and walks such bytes back
 * into a readable account. Both directions share one layout: a 32-byte header that starts with the
 * magic, then records made of a 16-bit type, a 16-bit size and that many data bytes, numbers being
 * little-endian. build_bts gathers header and body apart and joins them after the last line has
 * parsed, so a failed build leaves the caller's script as it was. It lets through records whose
 * size does not match their data, and dump_bts is written to account for those. dump_bts hops from
 * record to record by their sizes and stops at the first one it cannot take whole.
 */
#include "bts_script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "controller_model.h"
#include "hex_text.h"

namespace hci_sim {
namespace {

constexpr size_t kHeaderSize = 32;
// The largest data size dump_bts accepts, the four header bytes not counted: 512 passes, 513 ends
// the script.
constexpr size_t kMaxActionSize = 512;
constexpr char kMagic[] = "BTSB";

void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Low half first, so with put16 the result is little-endian throughout: 100 becomes 64 00 00 00.
void put32(std::vector<uint8_t>& out, unsigned long value) {
    put16(out, static_cast<unsigned>(value & 0xFFFF));
    put16(out, static_cast<unsigned>((value >> 16) & 0xFFFF));
}

// The leading minus is refused by hand because strtoul accepts it and wraps the value around. Base
// 0 takes decimal and 0x forms, and also reads a leading 0 as octal, so "010" is 8. errno is
// cleared first since strtoul sets it only on overflow.
bool number(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && value <= max;
}

// Also serves as the check for surplus words: it returns an empty string when only blanks remain
// or an earlier extraction has already failed.
std::string rest_of(std::istringstream& words) {
    std::string rest;
    std::getline(words, rest);
    const size_t first = rest.find_first_not_of(" \t\r");
    return first == std::string::npos ? std::string() : rest.substr(first);
}

// The arguments travel as unsigned long, so fmt may use only %lu or %lx style conversions. Text
// beyond 159 characters is cut, which is why callers append hex dumps of variable length
// themselves.
std::string format(const char* fmt, unsigned long a, unsigned long b = 0, unsigned long c = 0,
                   unsigned long d = 0) {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), fmt, a, b, c, d);
    return buffer;
}

uint16_t le16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Expects size bytes to be readable at data, which dump_bts checks before it calls. Inner lengths
// are checked here, since a record can be whole and still too short for its type.
std::string describe_action(unsigned type, const uint8_t* data, size_t size) {
    switch (type) {
    case 1: {
        if (size < 4) return "send command, too short for a command header";
        // The opcode follows the packet indicator in data[0]. Its upper six bits are the ogf and
        // the lower ten the ocf: 0xfc01 splits into 0x3f and 0x001.
        const unsigned opcode = le16(data + 1);
        std::string text =
            format("send command 0x%04lx (ogf 0x%02lx, ocf 0x%03lx), %lu parameter bytes", opcode,
                   opcode >> 10, opcode & 0x3FF, data[3]);
        if (size < 4u + data[3]) text += format(" (the record holds only %lu)", size - 4);
        // Shows the smaller of the promised and the present parameter bytes, so a length byte of 5
        // with one byte left reads just that one.
        const size_t shown = size - 4 < data[3] ? size - 4 : data[3];
        if (shown) text += ": " + addons::hex_text(data + 4, shown);
        return text;
    }
    case 4:
        if (size < 4) return "delay, too short for its millisecond count";
        // The top byte is widened before its shift, because 0x80 or more shifted by 24 would not
        // fit a signed int.
        return format("delay %lu ms", static_cast<unsigned long>(data[0]) | data[1] << 8 |
                                          data[2] << 16 |
                                          static_cast<unsigned long>(data[3]) << 24);
    case 2:
    case 3:
    case 6: return "skipped";
    default: return "unknown type, skipped with a message";
    }
}

}  // namespace

bool build_bts(const std::string& description, std::vector<uint8_t>& script, std::string& error) {
    // Bytes after the magic stay zero; no directive sets them.
    std::vector<uint8_t> header(kHeaderSize, 0);
    std::copy(kMagic, kMagic + 4, header.begin());
    size_t header_size = kHeaderSize;
    std::vector<uint8_t> body;
    bool records_started = false;

    std::istringstream lines(description);
    std::string line;
    for (int number_of_line = 1; std::getline(lines, line); ++number_of_line) {
        // Comments go before the line is split, so a '#' cannot be part of any word, the magic
        // included.
        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream words(line);
        std::string directive;
        if (!(words >> directive)) continue;
        // Always returns false, so that a directive can report and leave in one statement. Lines
        // count from 1, blank and comment lines included.
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number_of_line) + ": " + why;
            return false;
        };
        // No text at all parses as zero bytes, which makes the hex part optional wherever this is
        // used.
        auto hex_rest = [&](Packet& bytes) { return parse_hex(rest_of(words), bytes); };
        Packet bytes;
        unsigned long a = 0, b = 0;
        std::string word;
        if (directive == "magic") {
            if (records_started) return fail("magic comes before the records");
            // The exact length of four keeps the copy below within the magic's place in the
            // header.
            if (!(words >> word) || word.size() != 4 || !rest_of(words).empty()) {
                return fail("magic takes one word of four characters");
            }
            std::copy(word.begin(), word.end(), header.begin());
        } else if (directive == "header-size") {
            if (!(words >> word) || !number(word, kHeaderSize, a)) {
                return fail("header-size takes a number from 0 to 32");
            }
            header_size = a;
        } else if (directive == "command") {
            if (!(words >> word) || !number(word, 0xFFFF, a))
                return fail("command takes an opcode");
            if (!hex_rest(bytes)) return fail("command parameters are hex bytes");
            // The parameter count is stored in a single byte. The record size adds four for
            // indicator, opcode and count, so three parameters give a size of 7.
            if (bytes.size() > 255) return fail("a command has at most 255 parameter bytes");
            put16(body, 1);
            put16(body, static_cast<unsigned>(4 + bytes.size()));
            body.push_back(0x01);
            put16(body, static_cast<unsigned>(a));
            body.push_back(static_cast<uint8_t>(bytes.size()));
            body.insert(body.end(), bytes.begin(), bytes.end());
        } else if (directive == "delay") {
            if (!(words >> word) || !number(word, 0xFFFFFFFFul, a) || !rest_of(words).empty()) {
                return fail("delay takes a number of milliseconds");
            }
            put16(body, 4);
            put16(body, 4);
            put32(body, a);
        } else if (directive == "action") {
            if (!(words >> word) || !number(word, 0xFFFF, a)) return fail("action takes a type");
            if (!hex_rest(bytes)) return fail("action data are hex bytes");
            if (bytes.size() > 0xFFFF) return fail("action data too long");
            put16(body, static_cast<unsigned>(a));
            put16(body, static_cast<unsigned>(bytes.size()));
            body.insert(body.end(), bytes.begin(), bytes.end());
        } else if (directive == "record") {
            if (!(words >> word) || !number(word, 0xFFFF, a)) return fail("record takes a type");
            if (!(words >> word) || !number(word, 0xFFFF, b)) return fail("record takes a size");
            if (!hex_rest(bytes)) return fail("record data are hex bytes");
            put16(body, static_cast<unsigned>(a));
            // The claimed size is written without comparing it to the bytes that follow; "record 1
            // 8 01 01" claims eight and supplies two.
            put16(body, static_cast<unsigned>(b));
            body.insert(body.end(), bytes.begin(), bytes.end());
        } else if (directive == "raw") {
            if (!hex_rest(bytes)) return fail("raw takes hex bytes");
            body.insert(body.end(), bytes.begin(), bytes.end());
        } else if (directive == "fill") {
            if (!(words >> word) || !number(word, 1u << 20, a)) return fail("fill takes a count");
            // A missing byte value leaves b at 0; a present one must parse.
            if ((words >> word) && !number(word, 0xFF, b)) return fail("fill takes a byte value");
            if (!rest_of(words).empty()) return fail("fill takes a count and a byte");
            body.insert(body.end(), a, static_cast<uint8_t>(b));
        } else {
            return fail("unknown directive '" + directive + "'");
        }
        // raw and fill count as records too, so a magic line after them is refused.
        if (directive != "magic" && directive != "header-size") records_started = true;
    }
    // A shortened header is followed directly by the body, which then starts at offset header_size
    // instead of 32.
    script.assign(header.begin(), header.begin() + static_cast<long>(header_size));
    script.insert(script.end(), body.begin(), body.end());
    return true;
}

std::string dump_bts(const std::vector<uint8_t>& script, bool& loadable) {
    std::string out;
    loadable = false;
    if (script.size() < kHeaderSize) {
        return format("header: only %lu bytes, a header takes 32: the loader rejects the file\n",
                      script.size());
    }
    std::string magic;
    for (size_t i = 0; i < 4; ++i) {
        // Unprintable bytes become dots, so that a binary file cannot upset the terminal; the
        // message adds the hex for the true values.
        const char c = static_cast<char>(script[i]);
        magic += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    if (!std::equal(kMagic, kMagic + 4, script.begin())) {
        return "header: magic \"" + magic + "\" (" + addons::hex_text(script.data(), 4) +
               ") is not BTSB: the loader rejects the file\n";
    }
    out += "header: magic \"BTSB\", 32 bytes\n";
    size_t offset = kHeaderSize;
    unsigned long records = 0;
    for (;;) {
        // offset never passes the end of the script, as it moves only over records found to be
        // complete, so this subtraction cannot wrap.
        const size_t left = script.size() - offset;
        std::string end;
        if (left < 4) {
            end = left == 0 ? format("end of file after %lu records", records)
                            : format("%lu bytes left, too few for a record header", left);
        } else {
            const unsigned type = le16(&script[offset]);
            const unsigned size = le16(&script[offset + 2]);
            // Tested before the remaining length, so an oversized record is reported as too large
            // even when its data is missing as well.
            if (size > kMaxActionSize) {
                end = format("action %lu of %lu bytes is larger than 512: the script ends here",
                             type, size);
            } else if (left - 4 < size) {
                end = format("action %lu of %lu bytes has only %lu: the script ends here", type,
                             size, left - 4);
            } else {
                out += format("@%lu action %lu, %lu bytes: ", offset, type, size) +
                       describe_action(type, &script[offset + 4], size) + "\n";
                // Moves on by at least four bytes even for an empty record, so the loop ends.
                offset += 4 + size;
                ++records;
                continue;
            }
        }
        out += format("end @%lu: ", offset) + end + "\n";
        break;
    }
    // One complete record is enough, whatever its type and whatever stops the walk afterwards.
    loadable = records > 0;
    if (!loadable) out += "the loader rejects the file: it has no first record\n";
    return out;
}

}  // namespace hci_sim
