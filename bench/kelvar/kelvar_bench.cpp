// A firmware script of a few hundred commands downloaded by set_cortex_command, beside a raw loop
// that writes the same command packets and reads their Command Complete on the same stand-in
// transport. The library's exchange adds the filter narrowing and restoring, a poll and the
// script reading; the ratio of the two is printed at the end (target: at most 1.2).
//
// The stand-in must be preloaded; the program preloads it itself when started without it.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bts_script.h"
#include "kelvar.h"

namespace {

constexpr int kCommands = 300;

struct Fixture {
    std::filesystem::path directory;
    std::vector<std::vector<uint8_t>> packets;  // the version read, then the script's commands

    Fixture() {
        char pattern[] = "/tmp/kelvar-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        directory = pattern;
        std::filesystem::create_directory(directory / "firmware");
        packets.push_back({0x01, 0x01, 0x10, 0x00});
        std::string description;
        for (int i = 0; i < kCommands; ++i) {
            const unsigned opcode = 0xFC00 | (i % 0x3FF);
            char line[96];
            std::snprintf(line, sizeof(line), "command 0x%04x 00 11 22 33 44 55 66 %02x\n", opcode,
                          i & 0xFF);
            description += line;
            packets.push_back({0x01, static_cast<uint8_t>(opcode & 0xFF),
                               static_cast<uint8_t>(opcode >> 8), 8, 0x00, 0x11, 0x22, 0x33, 0x44,
                               0x55, 0x66, static_cast<uint8_t>(i & 0xFF)});
        }
        std::vector<uint8_t> script;
        std::string error;
        if (!hci_sim::build_bts(description, script, error)) std::abort();
        std::ofstream(directory / "firmware" / "BLE_10.6.bts", std::ios::binary)
            .write(reinterpret_cast<const char*>(script.data()), static_cast<long>(script.size()));
        setenv("HCI_SIM_FIRMWARE_DIR", (directory / "firmware").c_str(), 1);
    }
    ~Fixture() { std::filesystem::remove_all(directory); }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The library prints a few lines a call; they go to /dev/null while a benchmark runs.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_ScriptDownload(benchmark::State& state) {
    fixture();
    QuietStdout quiet;
    for (auto _ : state) {
        if (set_cortex_command(1) != 0) state.SkipWithError("the download failed");
    }
    state.SetItemsProcessed(state.iterations() * (kCommands + 1));
}
BENCHMARK(BM_ScriptDownload)->Unit(benchmark::kMicrosecond);

struct Filter {
    uint32_t type_mask;
    uint32_t event_mask[2];
    uint16_t opcode;
    uint16_t padding;
};

void BM_RawLoop(benchmark::State& state) {
    const auto& packets = fixture().packets;
    uint8_t event[260];
    for (auto _ : state) {
        const int sock = socket(31, SOCK_RAW, 1);
        struct {
            sa_family_t family;
            uint16_t dev, channel;
        } address{31, 0, 0};
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), 6) < 0) {
            state.SkipWithError("no controller");
            break;
        }
        const Filter filter{1u << 4, {1u << 0x0E, 0}, 0, 0};
        setsockopt(sock, 0, 2, &filter, sizeof(filter));
        for (const auto& packet : packets) {
            if (write(sock, packet.data(), packet.size()) < 0 ||
                read(sock, event, sizeof(event)) < 7) {
                state.SkipWithError("no Command Complete");
                break;
            }
        }
        close(sock);
    }
    state.SetItemsProcessed(state.iterations() * (kCommands + 1));
}
BENCHMARK(BM_RawLoop)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the mean stands for the benchmark.
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (run.run_type == Run::RT_Iteration || mean) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (!dlsym(RTLD_DEFAULT, "hci_sim_version")) {
        setenv("LD_PRELOAD", HCI_SIM_LIBRARY, 1);
        execv("/proc/self/exe", argv);
        std::perror("cannot restart with the HCI stand-in preloaded");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto library = reporter.times.find("BM_ScriptDownload");
    const auto raw = reporter.times.find("BM_RawLoop");
    if (library != reporter.times.end() && raw != reporter.times.end() && raw->second > 0) {
        std::printf("script download / raw loop: %.3f (target at most 1.2)\n",
                    library->second / raw->second);
    }
    benchmark::Shutdown();
    return 0;
}
