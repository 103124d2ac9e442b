// bts_tool: writes firmware scripts (".bts") from a text description and dumps existing ones.
//   bts_tool write OUT.bts [DESCRIPTION]   the description from a file, or standard input
//   bts_tool dump FILE.bts                 exit status 1 when the loader would reject the file
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bts_script.h"

namespace {

// Status 2 separates a wrong call from status 1, which stands for file errors, descriptions that
// do not parse and rejected scripts.
int usage() {
    std::cerr << "usage: bts_tool write OUT.bts [DESCRIPTION]\n"
                 "       bts_tool dump FILE.bts\n"
                 "The description language is in sim/hci/README.md.\n";
    return 2;
}

int write_script(const std::string& out_path, std::istream& in) {
    std::stringstream description;
    description << in.rdbuf();
    std::vector<uint8_t> script;
    std::string error;
    // Building comes before the output is opened, because opening truncates: a description that
    // does not parse leaves an existing file untouched.
    if (!hci_sim::build_bts(description.str(), script, error)) {
        std::cerr << "bts_tool: " << error << "\n";
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(script.data()),
              static_cast<std::streamsize>(script.size()));
    // One test covers a failed open, a failed write and errors that surface only when the buffered
    // bytes are pushed out.
    if (!out.flush()) {
        std::cerr << "bts_tool: cannot write " << out_path << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    if (command == "write" && argc <= 4) {
        if (argc == 3) return write_script(argv[2], std::cin);
        std::ifstream in(argv[3]);
        if (!in) {
            std::cerr << "bts_tool: cannot read " << argv[3] << "\n";
            return 1;
        }
        return write_script(argv[2], in);
    }
    if (command == "dump" && argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            std::cerr << "bts_tool: cannot read " << argv[2] << "\n";
            return 1;
        }
        // Stream-buffer iterators keep whitespace bytes, which formatted extraction would skip.
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        std::vector<uint8_t> script((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
        bool loadable = false;
        std::cout << hci_sim::dump_bts(script, loadable);
        return loadable ? 0 : 1;
    }
    return usage();
}
