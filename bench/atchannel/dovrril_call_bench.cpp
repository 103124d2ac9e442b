// What libdovrril's channel set-up per call costs, against the scripted modem behind
// "/dev/mux_qsc3" in the umockdev test bed (the program runs itself again under umockdev-wrapper
// when started without it, so that the library opens its real device path):
//   whole call    dsatvend_get_imsi(): open the device, start the channel and its reader thread,
//                 the 10 ms settle sleep, "AT+CIMI" and its line, close the channel;
//   bare command  at_send_command_singleline("AT+CIMI", "") on a channel opened once;
//   sleep         the 10 ms settle sleep alone, as this machine sleeps it.
// whole call - sleep - bare command is the cost of opening and closing the channel every call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dovrril.h"
#include "modem_testbed.h"

namespace {

using addons::sim::Answer;
using addons::sim::ModemTestbed;
using namespace std::chrono_literals;

constexpr char kDevice[] = "/dev/mux_qsc3";
constexpr char kImsi[] = "001010123456789";

// The test bed with only the services' device, its modem answering "AT+CIMI" at once.
class ImsiModem {
public:
    ImsiModem() : testbed_({kDevice}) {
        testbed_.modem(kDevice).on("AT+CIMI", Answer::Ok({kImsi}));
    }

private:
    ModemTestbed testbed_;
};

void BM_GetImsi_WholeCall(benchmark::State& state) {
    ImsiModem modem;
    for (auto _ : state) {
        char* imsi = dsatvend_get_imsi();
        if (imsi == nullptr) {
            state.SkipWithError("dsatvend_get_imsi failed");
            break;
        }
        std::free(imsi);
    }
}
BENCHMARK(BM_GetImsi_WholeCall)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetImsi_BareCommand(benchmark::State& state) {
    ImsiModem modem;
    int fd = ::open(kDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the device");
        return;
    }
    if (at_open(fd, nullptr) != 0) {
        at_close();  // the channel keeps the descriptor even when its reader did not start
        state.SkipWithError("cannot start the channel");
        return;
    }
    for (auto _ : state) {
        AtReply* reply = nullptr;
        int result = at_send_command_singleline("AT+CIMI", "", &reply);
        at_response_free(reply);
        if (result != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
    at_close();
}
BENCHMARK(BM_GetImsi_BareCommand)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GetImsi_SettleSleep(benchmark::State& state) {
    for (auto _ : state) std::this_thread::sleep_for(10ms);
}
BENCHMARK(BM_GetImsi_SettleSleep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!ModemTestbed::wrapper_active()) {
        std::vector<char*> args{const_cast<char*>(UMOCKDEV_WRAPPER)};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        ::execv(UMOCKDEV_WRAPPER, args.data());
        std::perror(UMOCKDEV_WRAPPER);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
