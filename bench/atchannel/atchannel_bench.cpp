// The AT channel side by side with the bare pty it runs on, in one process, against the same
// scripted modem on the same kind of raw pty:
//   round trip  at_send_command("AT") answered "OK" at once, against writing "AT\r" and reading
//               "OK" back with no channel in between;
//   lines       unsolicited lines through the reader thread to the handler, against a plain
//               read loop counting the same lines.
// The modem's own latency is in both figures of a pair, so the ratio is the channel's cost. The
// *_SideBySide benchmarks alternate the two within every iteration, so that a change in the
// machine's load hits both alike; their "ratio" counter is the figure to compare with the
// targets (round trip at most 1.5, line rate at least 0.5 of the raw one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "atchannel.h"
#include "scripted_modem.h"
#include "unique_fd.h"

namespace {

using addons::sim::Answer;
using addons::sim::ScriptedModem;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerBatch = 1000;
const std::string kLine = "+CREG: 1,\"00C3\",\"1A2B\",7";

std::string line_batch() {
    std::string batch;
    for (int i = 0; i < kLinesPerBatch; ++i) batch += "\r\n" + kLine + "\r\n";
    return batch;
}

// Counts the handler's lines and wakes the benchmark once a batch is complete, so that the
// waiting thread takes no processor time from the reader.
struct LineCounter {
    std::atomic<long> handled{0};
    std::atomic<long> target{0};
    std::mutex mutex;
    std::condition_variable complete;
};
LineCounter counter;

void count_line(const char*, const char*) {
    long handled = counter.handled.fetch_add(1, std::memory_order_relaxed) + 1;
    if (handled == counter.target.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(counter.mutex);
        counter.complete.notify_one();
    }
}

// A modem on a raw pty that answers "AT" with "OK".
struct ModemOnPty {
    ModemOnPty() {
        addons::sim::PtyPair pty = addons::sim::open_raw_pty();
        slave = std::move(pty.slave);
        modem = std::make_unique<ScriptedModem>(std::move(pty.master));
        modem->on("AT", Answer::Ok());
    }
    addons::unique_fd slave;
    std::unique_ptr<ScriptedModem> modem;
};

// The channel opened on such a pty; closed again at the end.
class OpenChannel {
public:
    explicit OpenChannel(AtUnsolicitedHandler handler) {
        ok_ = at_open(pty_.slave.release(), handler) == 0;
    }
    ~OpenChannel() { at_close(); }
    bool ok() const { return ok_; }
    ScriptedModem& modem() { return *pty_.modem; }

private:
    ModemOnPty pty_;
    bool ok_ = false;
};

bool channel_round_trip() {
    return at_send_command("AT", nullptr) == 0;
}

bool raw_round_trip(addons::borrowed_fd fd) {
    if (::write(fd.get(), "AT\r", 3) != 3) return false;
    char buffer[256];
    std::string received;
    while (received.find("OK\r\n") == std::string::npos) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

// Both send the batch from the modem's serving thread.
bool channel_lines(ScriptedModem& modem, const std::string& batch) {
    long target = counter.handled.load() + kLinesPerBatch;
    counter.target.store(target);
    modem.schedule(addons::sim::Scheduled{{}, batch});
    std::unique_lock<std::mutex> lock(counter.mutex);
    return counter.complete.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return counter.handled.load() >= target; });
}

bool raw_lines(ScriptedModem& modem, addons::borrowed_fd fd, const std::string& batch) {
    modem.schedule(addons::sim::Scheduled{{}, batch});
    // Each line comes as "\r\n<line>\r\n": two line feeds.
    long line_feeds = 0;
    char buffer[8192];
    while (line_feeds < 2L * kLinesPerBatch) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count <= 0) return false;
        for (const char* at = buffer;
             (at = static_cast<const char*>(std::memchr(at, '\n', buffer + count - at))) != nullptr;
             ++at) {
            ++line_feeds;
        }
    }
    return true;
}

void BM_RoundTrip_Channel(benchmark::State& state) {
    OpenChannel channel(nullptr);
    if (!channel.ok()) {
        state.SkipWithError("at_open failed");
        return;  // no iterations: the counters below would divide by zero
    }
    for (auto _ : state) {
        if (!channel_round_trip()) {
            state.SkipWithError("command failed");
            break;
        }
    }
}
BENCHMARK(BM_RoundTrip_Channel)->UseRealTime();

void BM_RoundTrip_RawPty(benchmark::State& state) {
    ModemOnPty raw;
    for (auto _ : state) {
        if (!raw_round_trip(raw.slave.get())) {
            state.SkipWithError("raw round trip failed");
            break;
        }
    }
}
BENCHMARK(BM_RoundTrip_RawPty)->UseRealTime();

void BM_RoundTrip_SideBySide(benchmark::State& state) {
    OpenChannel channel(nullptr);
    ModemOnPty raw;
    if (!channel.ok()) {
        state.SkipWithError("at_open failed");
        return;  // no iterations: the counters below would divide by zero
    }
    Clock::duration in_channel{};
    Clock::duration in_raw{};
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = channel_round_trip();
        auto middle = Clock::now();
        ok = raw_round_trip(raw.slave.get()) && ok;
        in_channel += middle - start;
        in_raw += Clock::now() - middle;
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    double n = static_cast<double>(state.iterations());
    state.counters["channel_us"] =
        std::chrono::duration<double, std::micro>(in_channel).count() / n;
    state.counters["raw_us"] = std::chrono::duration<double, std::micro>(in_raw).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(in_channel).count() /
                              std::chrono::duration<double>(in_raw).count();
}
BENCHMARK(BM_RoundTrip_SideBySide)->UseRealTime();

void BM_Lines_Channel(benchmark::State& state) {
    OpenChannel channel(count_line);
    if (!channel.ok()) {
        state.SkipWithError("at_open failed");
        return;  // no iterations: the counters below would divide by zero
    }
    const std::string batch = line_batch();
    for (auto _ : state) {
        if (!channel_lines(channel.modem(), batch)) {
            state.SkipWithError("lines lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_Lines_Channel)->UseRealTime();

void BM_Lines_RawPty(benchmark::State& state) {
    ModemOnPty raw;
    const std::string batch = line_batch();
    for (auto _ : state) {
        if (!raw_lines(*raw.modem, raw.slave.get(), batch)) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_Lines_RawPty)->UseRealTime();

void BM_Lines_SideBySide(benchmark::State& state) {
    OpenChannel channel(count_line);
    ModemOnPty raw;
    if (!channel.ok()) {
        state.SkipWithError("at_open failed");
        return;  // no iterations: the counters below would divide by zero
    }
    const std::string batch = line_batch();
    Clock::duration in_channel{};
    Clock::duration in_raw{};
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = channel_lines(channel.modem(), batch);
        auto middle = Clock::now();
        ok = raw_lines(*raw.modem, raw.slave.get(), batch) && ok;
        in_channel += middle - start;
        in_raw += Clock::now() - middle;
        if (!ok) {
            state.SkipWithError("lines lost");
            break;
        }
    }
    double lines = static_cast<double>(state.iterations()) * kLinesPerBatch;
    double channel_rate = lines / std::chrono::duration<double>(in_channel).count();
    double raw_rate = lines / std::chrono::duration<double>(in_raw).count();
    state.counters["channel_lines_per_s"] = channel_rate;
    state.counters["raw_lines_per_s"] = raw_rate;
    state.counters["ratio"] = channel_rate / raw_rate;
}
BENCHMARK(BM_Lines_SideBySide)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
