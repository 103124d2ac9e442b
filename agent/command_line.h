#pragma once
// The agent's command line: options (stopping at the first positional word), the passkey text
// and the optional device address.
#include <optional>
#include <string>

namespace agent {

struct CommandLine {
    const char* adapter = nullptr;            // borrowed from argv; null: the default adapter
    const char* capability = "DisplayYesNo";  // borrowed from argv or this literal
    std::string agent_path;                   // the default path with the process id
    std::string passkey;
    std::optional<std::string> device;  // present: pairing mode
    int delay = 0;
    bool reject = false;
};

// Parses argv into `out`. Returns -1 when the program should go on, otherwise the exit status
// (after printing what the command line asks for, or the reason and the usage on standard error
// with status 2).
int parse_command_line(int argc, char** argv, CommandLine* out);

}  // namespace agent
