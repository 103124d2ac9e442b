// A firmware script of a few hundred commands downloaded by set_cortex_command, beside raw loops
// that write the same command packets and read their Command Complete on the same stand-in
// transport. The library's exchange adds the filter narrowing and restoring, a poll before every
// read (it must bound its wait to 1000 ms) and the script reading.
//
// Two raw loops, both reported, because they answer different questions:
//   BM_RawLoop        write, read: the least any caller can do, but its read waits forever on a
//                     silent controller;
//   BM_RawLoopPolled  write, poll with a 1000 ms limit, read: what a careful caller does, the
//                     same system calls per command as the library.
// The ratio of the download to each is printed at the end (target: at most 1.2).
//
// The stand-in must be preloaded; the program preloads it itself when started without it. Its
// poll and read are the kernel's (one system call each); its filter options cost none.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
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

// Opens and binds a socket on controller 0 that lets every Command Complete through; -1 if none.
int open_raw() {
    const int sock = socket(31, SOCK_RAW, 1);
    struct {
        sa_family_t family;
        uint16_t dev, channel;
    } address{31, 0, 0};
    if (sock < 0) return -1;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), 6) < 0) {
        close(sock);
        return -1;
    }
    const Filter filter{1u << 4, {1u << 0x0E, 0}, 0, 0};
    setsockopt(sock, 0, 2, &filter, sizeof(filter));
    return sock;
}

// Writes every packet and reads its Command Complete, polling first when `poll_first`.
void raw_loop(benchmark::State& state, bool poll_first) {
    const auto& packets = fixture().packets;
    uint8_t event[260];
    for (auto _ : state) {
        const int sock = open_raw();
        if (sock < 0) {
            state.SkipWithError("no controller");
            break;
        }
        for (const auto& packet : packets) {
            pollfd input{sock, POLLIN, 0};
            if (write(sock, packet.data(), packet.size()) < 0 ||
                (poll_first && poll(&input, 1, 1000) != 1) ||
                read(sock, event, sizeof(event)) < 7) {
                state.SkipWithError("no Command Complete");
                break;
            }
        }
        close(sock);
    }
    state.SetItemsProcessed(state.iterations() * (kCommands + 1));
}

void BM_RawLoop(benchmark::State& state) {
    raw_loop(state, false);
}
BENCHMARK(BM_RawLoop)->Unit(benchmark::kMicrosecond);

void BM_RawLoopPolled(benchmark::State& state) {
    raw_loop(state, true);
}
BENCHMARK(BM_RawLoopPolled)->Unit(benchmark::kMicrosecond);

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
    // The loops run in turns, repeated, so that a change of load on a shared machine falls on all
    // of them alike; options given on the command line come later and win.
    std::vector<char*> args{argv[0]};
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char repetitions[] = "--benchmark_repetitions=12";
    char aggregates[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {interleave, repetitions, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto library = reporter.times.find("BM_ScriptDownload");
    if (library != reporter.times.end()) {
        for (const char* raw : {"BM_RawLoop", "BM_RawLoopPolled"}) {
            const auto loop = reporter.times.find(raw);
            if (loop == reporter.times.end() || loop->second <= 0) continue;
            std::printf("script download / %s: %.3f (target at most 1.2)\n", raw,
                        library->second / loop->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
