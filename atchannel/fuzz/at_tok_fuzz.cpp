// Fuzz target for the reply tokenizer and the hexadecimal helpers. The first byte chooses the
// sequence of tokenizer calls (two bits per call); the rest is the line, which the calls split in
// place exactly as they would a modem's reply.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "at_tok.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t plan = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    std::vector<char> line(text, text + length);
    line.push_back('\0');
    std::vector<char> copy(line.size());
    char* cursor = line.data();
    if (plan & 0x80) at_tok_start(&cursor);
    for (int call = 0; call < 64 && at_tok_hasmore(&cursor); ++call) {
        int number = 0;
        char flag = 0;
        char* token = nullptr;
        switch ((plan >> (2 * (call % 3))) & 3) {
        case 0: at_tok_nextint(&cursor, &number); break;
        case 1: at_tok_nexthexint(&cursor, &number); break;
        case 2:
            if (at_tok_nextstr(&cursor, &token) == 0 && token != nullptr) (void)std::strlen(token);
            break;
        case 3:
            if (call % 2) {
                at_tok_nextbool(&cursor, &flag);
            } else {
                at_tok_nextstr_new(&cursor, copy.data());
            }
            break;
        }
    }
    if (plan & 0x40) at_tok_skipcolon(&cursor);

    Tlv tlv{};
    for (const char* at = text; at < text + length;) {
        if (parseTlv(at, text + length, &tlv) < 0) break;
        if (tlv.value < at || tlv.valueEnd > text + length) __builtin_trap();
        at = tlv.valueEnd;
        if (at == tlv.value) break;  // empty value: nothing more to learn from this input
    }
    std::vector<char> hex(2 * length + 1);
    binaryToString(data + 1, length, hex.data());
    if (std::strlen(hex.data()) != 2 * length) __builtin_trap();
    const std::string whole(text, length);
    const std::string prefix(text, length / 2);
    if (!strStartsWith(whole.c_str(), prefix.c_str())) {
        __builtin_trap();  // a text always begins with its own first half
    }
    return 0;
}
