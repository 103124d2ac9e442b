// bts_tool: writes firmware scripts (".bts") from a text description and dumps existing ones.
//   bts_tool write OUT.bts [DESCRIPTION]   the description from a file, or standard input
//   bts_tool dump FILE.bts                 exit status 1 when the loader would reject the file
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bts_script.h"
#include "standard_options.h"
#include "unique_fd.h"

namespace {

constexpr const char kUsage[] =
    "usage: bts_tool write OUT.bts [DESCRIPTION]\n"
    "       bts_tool dump FILE.bts\n"
    "       bts_tool --help | --version\n"
    "write builds a script from the description in the file DESCRIPTION, or on standard input;\n"
    "dump describes a script record by record and exits with 1 when the loader would reject it.\n"
    "The description language is in sim/hci/README.md.\n";

int usage_error(const std::string& reason) {
    std::cerr << "bts_tool: " << reason << "\n" << kUsage;
    return 2;
}

// The whole content of a regular file, or of standard input for an empty path; nullopt after
// one line on standard error naming the file and the reason (a directory is refused at once:
// reading one fails only later, and a stream would then just look empty).
std::optional<std::string> read_input(const std::string& path) {
    addons::unique_fd owned;
    int fd = STDIN_FILENO;
    const std::string name = path.empty() ? "standard input" : path;
    if (!path.empty()) {
        owned.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!owned) {
            std::cerr << "bts_tool: cannot read " << name << ": " << std::strerror(errno) << "\n";
            return std::nullopt;
        }
        fd = owned.get();
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        std::cerr << "bts_tool: cannot read " << name << ": " << std::strerror(EISDIR) << "\n";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            std::cerr << "bts_tool: cannot read " << name << ": " << std::strerror(errno) << "\n";
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

int write_script(const std::string& out_path, const std::string& description_path) {
    std::optional<std::string> description = read_input(description_path);
    if (!description) return 1;
    std::vector<uint8_t> script;
    std::string error;
    if (!hci_sim::build_bts(*description, script, error)) {
        std::cerr << "bts_tool: " << error << "\n";
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(script.data()),
              static_cast<std::streamsize>(script.size()));
    if (!out.flush()) {
        std::cerr << "bts_tool: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}

int dump_script(const std::string& path) {
    std::optional<std::string> content = read_input(path);
    if (!content) return 1;
    std::vector<uint8_t> script(content->begin(), content->end());
    bool loadable = false;
    std::cout << hci_sim::dump_bts(script, loadable) << std::flush;
    if (loadable) return 0;
    std::cerr << "bts_tool: " << path << ": the loader would reject this script\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = addons::cli::answer_help_or_version(argc, argv, "bts_tool", kUsage)) {
        return *status;
    }
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "write") {
        if (argc < 3 || argc > 4) {
            return usage_error("write takes OUT.bts and at most a DESCRIPTION");
        }
        if (*argv[2] == '\0') return usage_error("the script's file name is empty");
        if (argc == 4 && *argv[3] == '\0') {
            return usage_error("the description's file name is empty");
        }
        return write_script(argv[2], argc == 4 ? argv[3] : "");
    }
    if (command == "dump") {
        if (argc != 3) return usage_error("dump takes one FILE.bts");
        if (*argv[2] == '\0') return usage_error("the script's file name is empty");
        return dump_script(argv[2]);
    }
    return usage_error("unknown command " + command);
}
