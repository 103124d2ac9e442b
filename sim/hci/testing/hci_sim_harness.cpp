/*
 * Gives each test a private temporary directory and a clean set of HCI_SIM_ environment variables.
 * SetUp clears the variables, creates the directory and points the firmware and recording
 * variables into it; the helpers then write scripts there or read the recordings back, and
 * TearDown undoes both. Settings live in the process environment and capture() redirects the
 * process's own descriptors, so tests must not run in parallel threads of one process.
 */
#include "hci_sim_harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bts_script.h"

namespace hci_sim::testing {
namespace {

// SetUp and TearDown unset exactly these names. A setting that configure() can write but that is
// missing here would leak into the next test of the same process.
constexpr const char* kSettings[] = {
    "HCI_SIM_CONTROLLER", "HCI_SIM_LMP_SUBVER",      "HCI_SIM_VERSION_STATUS",
    "HCI_SIM_OPCODE",     "HCI_SIM_STATUS",          "HCI_SIM_COMMAND_STATUS",
    "HCI_SIM_UNRELATED",  "HCI_SIM_UNRELATED_EVENT", "HCI_SIM_TRUNCATE",
    "HCI_SIM_SILENT",     "HCI_SIM_WRITE_ERRNO",     "HCI_SIM_TRACE",
    "HCI_SIM_RECORD",     "HCI_SIM_FILTER_RECORD",   "HCI_SIM_FIRMWARE_DIR",
    "HCI_SIM_ANSWERS",
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Points `fd` at `path` until destroyed.
class Redirect {
public:
    Redirect(int fd, const std::filesystem::path& path) : fd_(fd), saved_(dup(fd)) {
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // After this, fd itself refers to the file, so the number that open() returned is no
        // longer needed.
        dup2(file, fd);
        close(file);
    }
    ~Redirect() {
        dup2(saved_, fd_);
        close(saved_);
    }
    // A copy would restore and close saved_ a second time.
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int fd_;
    int saved_;
};

}  // namespace

// A file that does not exist yields an empty list, the same as one with nothing recorded.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void HciSimTest::SetUp() {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "hci_sim_version"), nullptr)
        << "libhci_sim.so is not preloaded: run this test through ctest, or with "
           "LD_PRELOAD=<build>/sim/hci/libhci_sim.so";
    for (const char* name : kSettings) unsetenv(name);
    char pattern[] = "/tmp/hci-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Set only once mkdtemp has succeeded: TearDown runs even after a failed SetUp and takes an
    // empty path to mean there is nothing to delete.
    directory_ = pattern;
    firmware_ = directory_ / "firmware";
    std::filesystem::create_directory(firmware_);
    setenv("HCI_SIM_FIRMWARE_DIR", firmware_.c_str(), 1);
    setenv("HCI_SIM_RECORD", (directory_ / "received").c_str(), 1);
    setenv("HCI_SIM_FILTER_RECORD", (directory_ / "filter").c_str(), 1);
}

void HciSimTest::TearDown() {
    for (const char* name : kSettings) unsetenv(name);
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

void HciSimTest::configure(const std::string& name, const std::string& value) {
    setenv(("HCI_SIM_" + name).c_str(), value.c_str(), 1);
}

void HciSimTest::write_script(const std::string& file_name, const std::string& description) {
    std::vector<uint8_t> script;
    std::string error;
    ASSERT_TRUE(build_bts(description, script, error)) << error;
    std::ofstream out(firmware_ / file_name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(script.data()),
              static_cast<std::streamsize>(script.size()));
    // Flushing here turns a failed write into a test failure at this point.
    ASSERT_TRUE(out.flush());
}

std::vector<std::string> HciSimTest::received() const {
    return read_lines(directory_ / "received");
}

std::vector<std::string> HciSimTest::filter_operations() const {
    return read_lines(directory_ / "filter");
}

Captured HciSimTest::capture(const std::function<void()>& body) {
    char pattern[] = "/tmp/hci-sim-capture-XXXXXX";
    if (!mkdtemp(pattern)) return {};
    const std::filesystem::path place = pattern;
    // Text buffered earlier must go out first, or it would end up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    {
        // The inner scope puts both descriptors back before the files are read. The flushes at its
        // end must come before that, or buffered output would go to the original streams.
        Redirect out(STDOUT_FILENO, place / "out");
        Redirect err(STDERR_FILENO, place / "err");
        body();
        std::fflush(stdout);
        std::fflush(stderr);
    }
    Captured captured{read_file(place / "out"), read_file(place / "err")};
    std::error_code ignored;
    std::filesystem::remove_all(place, ignored);
    return captured;
}

}  // namespace hci_sim::testing
