#pragma once
// The test fixture of the HCI stand-in. The test program runs with libhci_sim.so preloaded (the
// CMake helper hci_sim_add_test sets LD_PRELOAD); each test gets a fresh configuration, its own
// firmware directory and recordings, and helpers to run code with its standard output captured.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hci_sim::testing {

struct Captured {
    std::string out;  // standard output
    std::string err;  // standard error
};

class HciSimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets HCI_SIM_<name> for the sockets opened from now on.
    void configure(const std::string& name, const std::string& value);

    // Writes a firmware script from its text description (see bts_script.h) into the firmware
    // directory that "/system/etc/firmware/" leads to.
    void write_script(const std::string& file_name, const std::string& description);

    // Every packet the controller received so far, one hex line each ("01 01 10 00").
    std::vector<std::string> received() const;
    // Every HCI_FILTER get and set so far: "get <16 bytes hex>" or "set <16 bytes hex>".
    std::vector<std::string> filter_operations() const;

    // Runs `body` with standard output and standard error going to files, and returns both.
    static Captured capture(const std::function<void()>& body);

    std::filesystem::path directory_;
    std::filesystem::path firmware_;
};

// Reads a text file into lines.
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace hci_sim::testing
