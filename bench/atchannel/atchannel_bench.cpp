// The AT channel side by side with the bare pty it runs on, in one process, against the same
// scripted modem on the same kind of raw pty:
//   round trip  at_send_command("AT") answered "OK" at once, against writing "AT\r" and reading
//               "OK" back with no channel in between;
//   lines       unsolicited lines through the reader thread to the handler, against a plain
//               read loop counting the same lines.
// The modem's own latency is in both figures of a pair, so the ratio is the channel's cost.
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

namespace {

using addons::unique_fd;
using addons::sim::Answer;
using addons::sim::ScriptedModem;

constexpr int kLinesPerBatch = 1000;
const std::string kLine = "+CREG: 1,\"00C3\",\"1A2B\",7";

std::string line_batch() {
    std::string batch;
    for (int i = 0; i < kLinesPerBatch; ++i) batch += "\r\n" + kLine + "\r\n";
    return batch;
}

// The channel opened on a pty whose modem answers "AT" with "OK"; closed again at the end.
class OpenChannel {
public:
    explicit OpenChannel(AtUnsolicitedHandler handler) {
        addons::sim::PtyPair pty = addons::sim::open_raw_pty();
        modem_ = std::make_unique<ScriptedModem>(std::move(pty.master));
        modem_->on("AT", Answer::Ok());
        ok_ = at_open(pty.slave.release(), handler) == 0;
    }
    ~OpenChannel() {
        at_close();
        modem_->wait_for_closes(1, std::chrono::seconds(5));
    }
    bool ok() const { return ok_; }
    ScriptedModem& modem() { return *modem_; }

private:
    std::unique_ptr<ScriptedModem> modem_;
    bool ok_ = false;
};

void BM_RoundTrip_Channel(benchmark::State& state) {
    OpenChannel channel(nullptr);
    if (!channel.ok()) state.SkipWithError("at_open failed");
    for (auto _ : state) {
        if (at_send_command("AT", nullptr) != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
}
BENCHMARK(BM_RoundTrip_Channel)->UseRealTime();

void BM_RoundTrip_RawPty(benchmark::State& state) {
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    ScriptedModem modem(std::move(pty.master));
    modem.on("AT", Answer::Ok());
    char buffer[256];
    for (auto _ : state) {
        if (::write(pty.slave.get(), "AT\r", 3) != 3) {
            state.SkipWithError("write failed");
            break;
        }
        std::string received;
        while (received.find("OK\r\n") == std::string::npos) {
            ssize_t count = ::read(pty.slave.get(), buffer, sizeof buffer);
            if (count <= 0) {
                state.SkipWithError("read failed");
                return;
            }
            received.append(buffer, static_cast<std::size_t>(count));
        }
    }
}
BENCHMARK(BM_RoundTrip_RawPty)->UseRealTime();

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

void BM_Lines_Channel(benchmark::State& state) {
    OpenChannel channel(count_line);
    if (!channel.ok()) state.SkipWithError("at_open failed");
    const std::string batch = line_batch();
    for (auto _ : state) {
        long target = counter.handled.load() + kLinesPerBatch;
        counter.target.store(target);
        channel.modem().schedule(addons::sim::Scheduled{{}, batch});
        std::unique_lock<std::mutex> lock(counter.mutex);
        if (!counter.complete.wait_for(lock, std::chrono::seconds(5),
                                       [&] { return counter.handled.load() >= target; })) {
            state.SkipWithError("lines lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_Lines_Channel)->UseRealTime();

void BM_Lines_RawPty(benchmark::State& state) {
    addons::sim::PtyPair pty = addons::sim::open_raw_pty();
    ScriptedModem modem(std::move(pty.master));
    const std::string batch = line_batch();
    char buffer[8192];
    for (auto _ : state) {
        modem.schedule(addons::sim::Scheduled{{}, batch});
        // Each line comes as "\r\n<line>\r\n": two line feeds.
        long line_feeds = 0;
        while (line_feeds < 2L * kLinesPerBatch) {
            ssize_t count = ::read(pty.slave.get(), buffer, sizeof buffer);
            if (count <= 0) {
                state.SkipWithError("read failed");
                return;
            }
            for (const char* at = buffer;
                 (at = static_cast<const char*>(std::memchr(at, '\n', buffer + count - at))) !=
                 nullptr;
                 ++at) {
                ++line_feeds;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
}
BENCHMARK(BM_Lines_RawPty)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
