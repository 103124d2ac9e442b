#pragma once
// The fixture of the CP channel tests: the modem stand-in behind the real device paths (the tests
// run under umockdev-wrapper), a log capture, and the library's module state put back after each
// test.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "modem_testbed.h"
#include "ostreljni.h"
#include "scripted_modem.h"
#include "wait_limit.h"

namespace ostrel::testing {

using namespace std::chrono_literals;
using addons::testing::log_record;
using addons::testing::LogCapture;
using addons::testing::LogRecord;

inline constexpr const char kQsc6[] = "/dev/mux_qsc6";
inline constexpr const char kMtk7[] = "/dev/mux_mtk7";
inline constexpr const char kUsb2[] = "/dev/ttyUSB2";
inline constexpr const char kHandshake[] = "ATE0Q0V1";
inline constexpr auto kLimit = addons::testing::kWaitLimit;  // for what should happen at once
// What one open channel holds on its device: the descriptor handed to at_open and the reader's
// own duplicate of it (which goes when the reader ends).
inline constexpr int kDescriptorsOfAChannel = 2;

// A line of the CP channel: error priority, no tag.
inline LogRecord cp_line(std::string text) {
    return log_record(ANDROID_LOG_ERROR, nullptr, std::move(text));
}

// How many of this process's descriptors lead to `target` (a pty slave such as "/dev/pts/3"),
// also once a hang-up has removed its node (the link then reads "/dev/pts/3 (deleted)").
inline int descriptors_on(const std::string& target) {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char link[256];
            std::string entry = std::string("/proc/self/fd/") + e->d_name;
            ssize_t length = ::readlink(entry.c_str(), link, sizeof link - 1);
            const std::string leads_to(link, length > 0 ? static_cast<std::size_t>(length) : 0);
            if (leads_to == target || leads_to == target + " (deleted)") ++count;
        }
        ::closedir(d);
    }
    return count;
}

// Polls `holds` until it is true or the limit passes.
inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = kLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class CpChannelOnModems : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(addons::sim::ModemTestbed::wrapper_active()) << "run under umockdev-wrapper";
        build_testbed({kQsc6, kMtk7, kUsb2});
    }

    void TearDown() override {
        atFiniCpchannel();
        modem_type = nullptr;
        bed_.reset();
    }

    // A fresh test bed with these devices, each answering the handshake, and the modem powered.
    void build_testbed(const std::vector<std::string>& devices) {
        bed_.reset();  // one test bed per process at a time
        bed_ = std::make_unique<addons::sim::ModemTestbed>(devices, std::string("ON\n"));
        for (const std::string& path : devices)
            modem(path.c_str()).on(kHandshake, addons::sim::Answer::Ok());
    }

    addons::sim::ScriptedModem& modem(const char* path) { return bed_->modem(path); }
    // The descriptors of this process open on the device (through any path).
    int descriptors_on_device(const char* path) { return descriptors_on(slave_of(path)); }
    // The pty slave behind the device now ("/dev/pts/N"); it stays the same after a hang-up.
    std::string slave_of(const char* path) const { return bed_->slave_path(path); }
    // The text of the power-state file, or none for a missing file.
    void set_power_state(const std::optional<std::string>& text) {
        if (text) {
            bed_->set_power(*text);
        } else {
            bed_->remove_power();
        }
    }

    // A power-state path that opens but cannot be read: a folder where the file was.
    void make_power_state_unreadable() {
        bed_->set_power("ON\n");
        const std::filesystem::path state =
            bed_->root_dir() + "/sys/devices/platform/xmm_power/state";
        std::filesystem::remove(state);
        std::filesystem::create_directory(state);
    }

    int handshakes(const char* path) {
        int count = 0;
        for (const std::string& c : modem(path).commands()) count += c == kHandshake;
        return count;
    }

    // The texts of the CP channel's own lines, in order.
    std::vector<std::string> cp_lines() const {
        std::vector<std::string> texts;
        for (const LogRecord& r : log.records_tagged(nullptr)) {
            if (r.priority == ANDROID_LOG_ERROR) texts.push_back(r.text);
        }
        return texts;
    }

    LogCapture log;

private:
    std::unique_ptr<addons::sim::ModemTestbed> bed_;
};

}  // namespace ostrel::testing
