#pragma once
// Firmware scripts (".bts") from a readable description, and a record-by-record account of an
// existing script, for tests, fixtures and people.
#include <cstdint>
#include <string>
#include <vector>

namespace hci_sim {

// Builds a script from a description, one directive a line ('#' starts a comment):
//   magic WORD             the header's four magic bytes (default BTSB); before any record
//   header-size N          write only the first N (0-32) bytes of the 32-byte header
//   command OPCODE [HEX..] action 1: packet indicator 01, opcode, length, parameters
//   delay MS               action 4 with a 32-bit millisecond count
//   action TYPE [HEX..]    an action record of any type with these data bytes
//   record TYPE SIZE [HEX..]  an action record header claiming SIZE, then the bytes as given
//   raw [HEX..]            bytes as they stand
//   fill COUNT [BYTE]      COUNT bytes of BYTE (default 00)
// Numbers are decimal or 0x-prefixed hex; HEX are bytes ("01 02" or "0102").
// False with "line N: ..." in `error` for a line that does not parse.
bool build_bts(const std::string& description, std::vector<uint8_t>& script, std::string& error);

// One line per part of the script: the header check, every action record (offset, type, size,
// opcode and parameter length of commands, milliseconds of delays) and where and why the loader
// stops reading. `loadable` is false when the loader would reject the file outright.
std::string dump_bts(const std::vector<uint8_t>& script, bool& loadable);

}  // namespace hci_sim
