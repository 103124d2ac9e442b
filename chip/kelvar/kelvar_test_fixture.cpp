#include "kelvar_test_fixture.h"

#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>

#include "kelvar.h"

namespace kelvar_test {
namespace {

size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

}  // namespace

std::vector<Message> messages(const std::string& output) {
    static const std::regex prefixed("^([A-Za-z_]+):([0-9]+) (.*)$");
    std::vector<Message> result;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch parts;
        if (std::regex_match(line, parts, prefixed)) {
            EXPECT_GT(std::stoi(parts[2]), 0) << line;
            result.push_back({parts[1], parts[3]});
        } else {
            result.push_back({"", line});
        }
    }
    return result;
}

void KelvarTest::SetUp() {
    HciSimTest::SetUp();
    bt_cortex_info = BtCortexInfo{};
}

CallResult KelvarTest::run(unsigned command) {
    CallResult run;
    const size_t before = open_descriptors();
    const auto captured = capture([&] {
        errno = 0;
        run.result = set_cortex_command(command);
        run.error = errno;
    });
    EXPECT_EQ(open_descriptors(), before) << "set_cortex_command left a descriptor open";
    run.out = messages(captured.out);
    run.err = captured.err;
    return run;
}

}  // namespace kelvar_test
