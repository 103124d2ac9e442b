// The CP channel's initialisation against the modem stand-in: device choice, the power check,
// the handshake, the "tarvik" reuse, re-opening, and what a repeated initialisation leaves.
#include <atomic>
#include <thread>

#include "cp_test_fixture.h"

namespace ostrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const char* const kAllDevices[] = {kQsc6, kMtk7, kUsb2};

struct DeviceChoice {
    const char* type;
    const char* device;
    const char* open_line;
};

void PrintTo(const DeviceChoice& choice, std::ostream* out) {
    *out << '"' << choice.type << "\" -> " << choice.device;
}

class DeviceChoiceTest : public CpChannelOnModems,
                         public ::testing::WithParamInterface<DeviceChoice> {};

TEST_P(DeviceChoiceTest, OpensTheDeviceOfTheKeywordTheTypeBeginsWith) {
    const DeviceChoice& choice = GetParam();
    modem_type = choice.type;
    ASSERT_EQ(atInitCpChannel(), 1) << log.dump();

    EXPECT_TRUE(modem(choice.device).wait_for_command(kHandshake, kLimit));
    for (const char* other : kAllDevices) {
        if (std::string(other) == choice.device) continue;
        EXPECT_THAT(modem(other).commands(), IsEmpty()) << other;
    }
    EXPECT_THAT(
        cp_lines(),
        ElementsAre("cpChannelInit 0\n", "begin to open:" + std::string(choice.type) + "\n",
                    " mFd2=-1", choice.open_line,
                    "begin to open " + std::string(choice.device) + "," + choice.type + ":\n",
                    StartsWith(" mFd3=")))
        << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Keywords, DeviceChoiceTest,
                         ::testing::Values(DeviceChoice{"6085", kQsc6, "begin to open 1:\n"},
                                           DeviceChoice{"6085-evdo", kQsc6, "begin to open 1:\n"},
                                           DeviceChoice{"mtk", kMtk7, "begin to open:2\n"},
                                           DeviceChoice{"mtk6589", kMtk7, "begin to open:2\n"},
                                           DeviceChoice{"tarvik", kUsb2, "begin to open :3\n"},
                                           DeviceChoice{"tarvik2", kUsb2, "begin to open :3\n"}));

class NoDeviceTest : public CpChannelOnModems, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoDeviceTest, ATypeThatBeginsWithNoKeywordOpensNothing) {
    modem_type = GetParam();
    EXPECT_EQ(atInitCpChannel(), 0);

    std::string shown = GetParam() != nullptr ? GetParam() : "(null)";
    EXPECT_THAT(cp_lines(), ElementsAre("cpChannelInit 0\n", "begin to open:" + shown + "\n",
                                        " mFd2=-1", "begin to open (null)," + shown + ":\n",
                                        "Unable to open (null): No such device\n"))
        << log.dump();
    for (const char* device : kAllDevices) EXPECT_EQ(modem(device).opens(), 0) << device;
    EXPECT_EQ(send_at_command("AT"), CP_NOT_READY);
    EXPECT_TRUE(log.contains(cp_line("atInitCpChannel failed.\n")));
}

// "608" is the first three characters of "6085"; keywords are matched over their whole length
// and with their case.
INSTANTIATE_TEST_SUITE_P(Types, NoDeviceTest,
                         ::testing::Values("608", "", "TARVIK", "xmtk", "tarvi", nullptr));

TEST_F(CpChannelOnModems, TarvikReusesTheOpenChannelWithoutOpeningOrHandshakingAgain) {
    modem_type = "tarvik";
    modem(kUsb2).on("AT+FIRST", addons::sim::Answer::Ok());
    modem(kUsb2).on("AT+SECOND", addons::sim::Answer::Ok());
    ASSERT_EQ(send_at_command("AT+FIRST"), CP_OK) << log.dump();
    log.clear();

    ASSERT_EQ(send_at_command("AT+SECOND"), CP_OK) << log.dump();

    EXPECT_THAT(modem(kUsb2).commands(), ElementsAre(kHandshake, "AT+FIRST", "AT+SECOND"));
    EXPECT_EQ(modem(kUsb2).opens(), 1);
    // The power check and the first two lines run every time; then the reuse step ends it.
    EXPECT_THAT(cp_lines(), ElementsAre("cpChannelInit 0\n", "begin to open:tarvik\n", "madd"))
        << log.dump();
}

// The reuse keeps only a channel that is still open. One that is closed fails every command
// (AT_RESULT_CLOSED from the channel, CP_FAILED from the send) until atFiniCpchannel, which the
// Java bridge never calls; so it is closed and opened afresh instead.
TEST_F(CpChannelOnModems, TarvikOpensAfreshAChannelThatWasClosedBehindItsBack) {
    modem_type = "tarvik";
    modem(kUsb2).on("AT^LOGSAVE", addons::sim::Answer::Ok());
    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    ASSERT_EQ(at_close(), 0);  // an outside caller of the exported AT channel
    log.clear();

    EXPECT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();

    EXPECT_FALSE(log.contains(cp_line("madd"))) << log.dump();
    EXPECT_THAT(modem(kUsb2).commands(),
                ElementsAre(kHandshake, "AT^LOGSAVE", kHandshake, "AT^LOGSAVE"));
    EXPECT_EQ(modem(kUsb2).opens(), 2);
}

TEST_F(CpChannelOnModems, TarvikOpensAfreshOnceTheModemHungUpAndRecoversWhenItIsBack) {
    modem_type = "tarvik";
    modem(kUsb2).on("AT^LOGSAVE", addons::sim::Answer::Ok());
    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    const std::string old_device = slave_of(kUsb2);

    modem(kUsb2).hang_up();  // the device then leads nowhere, as a modem that went away

    // Until the reader has seen the hang-up a send still reuses the channel and fails (CP_FAILED);
    // once it has, the send opens the device again, which is gone.
    EXPECT_TRUE(eventually([&] {
        log.clear();
        return send_at_command("AT^LOGSAVE") == CP_NOT_READY;
    })) << log.dump();
    EXPECT_FALSE(log.contains(cp_line("madd"))) << log.dump();
    EXPECT_TRUE(log.contains(cp_line("Unable to open /dev/ttyUSB2: No such file or directory\n")))
        << log.dump();
    // The dead channel went first: nothing of it is left on the old device.
    EXPECT_TRUE(eventually([&] { return descriptors_on(old_device) == 0; }))
        << descriptors_on(old_device) << " descriptors left on the old device";

    // The modem is back behind the same path: the next send works again.
    build_testbed({kUsb2});
    modem(kUsb2).on("AT^LOGSAVE", addons::sim::Answer::Ok());
    EXPECT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    EXPECT_THAT(modem(kUsb2).commands(), ElementsAre(kHandshake, "AT^LOGSAVE"));
}

TEST_F(CpChannelOnModems, ASuccessfulInitialisationLeavesTheFlagClear) {
    modem_type = "tarvik";
    ASSERT_EQ(atInitCpChannel(), 1);
    EXPECT_EQ(isCpchannelInitialized(), 0);
    ASSERT_EQ(atInitCpChannel(), 1);  // the reuse step
    EXPECT_EQ(isCpchannelInitialized(), 0);
}

struct PowerCase {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::string> lines;  // what the power check logs
};

class PowerCheckTest : public CpChannelOnModems, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerCheckTest, LogsWhatItFindsAndNeverStopsTheInitialisation) {
    set_power_state(GetParam().text);
    modem_type = "tarvik";
    EXPECT_EQ(atInitCpChannel(), 1) << log.dump();

    std::vector<std::string> lines = cp_lines();
    ASSERT_GE(lines.size(), 2u);
    std::vector<std::string> power(lines.begin() + 2, lines.end());
    // Only the lines between the first two and " mFd2=" come from the power check.
    power.resize(std::find(power.begin(), power.end(), " mFd2=-1") - power.begin());
    EXPECT_EQ(power, GetParam().lines) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    States, PowerCheckTest,
    ::testing::Values(
        PowerCase{"Absent",
                  std::nullopt,
                  {"atIsCpPowerOn: Unable to open /sys/devices/platform/xmm_power/state: No such "
                   "file or directory\n",
                   "cp is not power on.\n"}},
        PowerCase{"Off", std::string("OFF\n"), {"cp is not power on.\n"}},
        PowerCase{"LowerCase", std::string("on\n"), {"cp is not power on.\n"}},
        PowerCase{"Empty", std::string(""), {"cp is not power on.\n"}},
        PowerCase{"On", std::string("ON\n"), {}},
        PowerCase{"OnInsideAWord", std::string("MONITOR\n"), {}},
        // Only the first 32 bytes are read.
        PowerCase{
            "OnPastTheFirst32Bytes", std::string(32, 'x') + "ON\n", {"cp is not power on.\n"}}),
    [](const ::testing::TestParamInfo<PowerCase>& info) { return std::string(info.param.name); });

TEST_F(CpChannelOnModems, APowerStateThatCannotBeReadIsLoggedAndTheInitialisationGoesOn) {
    make_power_state_unreadable();
    modem_type = "tarvik";
    EXPECT_EQ(atInitCpChannel(), 1) << log.dump();
    std::vector<std::string> lines = cp_lines();
    ASSERT_GE(lines.size(), 5u) << log.dump();
    EXPECT_EQ(lines[2], "atIsCpPowerOn: Error reading modem state\n");
    EXPECT_EQ(lines[3], "cp is not power on.\n");
    EXPECT_EQ(lines[4], " mFd2=-1");
}

TEST_F(CpChannelOnModems, ASilentModemFailsTheHandshakeAndTheSend) {
    modem_type = "tarvik";
    modem(kUsb2).on(kHandshake, addons::sim::Answer::Silence());

    EXPECT_EQ(send_at_command("AT^LOGSAVE"), CP_NOT_READY);

    // The modem records on its own thread: wait for the eighth try, then check there were no more.
    EXPECT_TRUE(modem(kUsb2).wait_for_commands(8, kLimit));
    EXPECT_EQ(handshakes(kUsb2), 8);
    EXPECT_TRUE(log.contains(
        cp_line("not real do AT error " + std::to_string(AT_RESULT_TIMEOUT) + " on at_handshake")))
        << log.dump();
    EXPECT_TRUE(log.contains(cp_line("atInitCpChannel failed.\n"))) << log.dump();
    // The channel was closed and forgotten: the command never reached the modem, and the device
    // is closed.
    EXPECT_THAT(modem(kUsb2).commands(), ::testing::Each(kHandshake));
    EXPECT_TRUE(eventually([&] { return !modem(kUsb2).device_open(); }));
}

TEST_F(CpChannelOnModems, AFailedHandshakeIsTriedAfreshByTheNextSend) {
    modem_type = "tarvik";
    modem(kUsb2).on(kHandshake, addons::sim::Answer::Silence(), 8);
    modem(kUsb2).on("AT^LOGSAVE", addons::sim::Answer::Ok());
    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_NOT_READY);

    EXPECT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    EXPECT_EQ(handshakes(kUsb2), 9);
    EXPECT_EQ(modem(kUsb2).commands().back(), "AT^LOGSAVE");
}

TEST_F(CpChannelOnModems, FinishingClosesTheChannelAndTheNextSendOpensItAgain) {
    modem_type = "tarvik";
    modem(kUsb2).on("AT^LOGSAVE", addons::sim::Answer::Ok());
    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_OK);

    EXPECT_EQ(atFiniCpchannel(), 0);
    EXPECT_EQ(isCpchannelInitialized(), 0);
    EXPECT_TRUE(modem(kUsb2).wait_for_closes(1, kLimit));

    ASSERT_EQ(send_at_command("AT^LOGSAVE"), CP_OK) << log.dump();
    EXPECT_THAT(modem(kUsb2).commands(),
                ElementsAre(kHandshake, "AT^LOGSAVE", kHandshake, "AT^LOGSAVE"));
    EXPECT_EQ(modem(kUsb2).opens(), 2);
}

// For every type but "tarvik" each initialisation opens the device again; the earlier channel
// must go first, its descriptors and its reader thread with it. (The reader holds a duplicate of
// the device's descriptor until it ends, so the count of descriptors on the device shows both;
// threads are not counted, since umockdev's own come and go. Every count is waited for, within
// a limit, rather than read once: a retired reader lets go on its own thread.)
class RepeatedInitialisationTest : public CpChannelOnModems,
                                   public ::testing::WithParamInterface<DeviceChoice> {};

TEST_P(RepeatedInitialisationTest, ClosesTheEarlierChannelBeforeOpeningAgain) {
    const char* device = GetParam().device;
    modem_type = GetParam().type;
    ASSERT_EQ(atInitCpChannel(), 1);
    ASSERT_TRUE(eventually([&] { return descriptors_on_device(device) == kDescriptorsOfAChannel; }))
        << descriptors_on_device(device) << " descriptors on the device after the first opening";

    for (int round = 2; round <= 4; ++round) {
        log.clear();
        ASSERT_EQ(atInitCpChannel(), 1) << log.dump();
        EXPECT_EQ(handshakes(device), round);
        EXPECT_TRUE(log.contains(
            cp_line("begin to open " + std::string(device) + "," + GetParam().type + ":\n")));
        EXPECT_FALSE(log.contains(cp_line("madd")));
        EXPECT_TRUE(eventually([&] {
            return descriptors_on_device(device) == kDescriptorsOfAChannel;
        })) << descriptors_on_device(device)
            << " descriptors on the device, one channel uses " << kDescriptorsOfAChannel;
    }

    ASSERT_EQ(atFiniCpchannel(), 0);
    EXPECT_TRUE(eventually([&] { return descriptors_on_device(device) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Keywords, RepeatedInitialisationTest,
                         ::testing::Values(DeviceChoice{"6085", kQsc6, ""},
                                           DeviceChoice{"mtk", kMtk7, ""}));

TEST_F(CpChannelOnModems, ChangingTheTypeClosesTheReusableChannelAndOpensTheOther) {
    modem_type = "tarvik";
    ASSERT_EQ(atInitCpChannel(), 1);
    modem_type = "6085";

    ASSERT_EQ(atInitCpChannel(), 1) << log.dump();

    EXPECT_TRUE(modem(kUsb2).wait_for_closes(1, kLimit));
    EXPECT_FALSE(modem(kUsb2).device_open());
    EXPECT_TRUE(modem(kQsc6).wait_for_command(kHandshake, kLimit));
}

TEST_F(CpChannelOnModems, AFailedOpenLeavesNoEarlierChannelBehind) {
    modem_type = "mtk";
    ASSERT_EQ(atInitCpChannel(), 1);
    modem_type = "608";

    EXPECT_EQ(atInitCpChannel(), 0);

    EXPECT_TRUE(modem(kMtk7).wait_for_closes(1, kLimit));
    EXPECT_EQ(send_at_command("AT+X"), CP_NOT_READY);
    EXPECT_THAT(modem(kMtk7).commands(), ElementsAre(kHandshake));
}

// Threads that send at once on a fresh channel must not each open the device: initialisation is
// serialised, so the first opens and handshakes and the others reuse its channel. Without that,
// every thread's descriptor but the last would be left open.
TEST_F(CpChannelOnModems, ConcurrentFirstSendsOpenTheDeviceOnce) {
    modem_type = "tarvik";
    modem(kUsb2).on_prefix("AT+T", addons::sim::Answer::Ok());
    ASSERT_EQ(atInitCpChannel(), 1);
    constexpr int kRounds = 3;
    constexpr int kThreads = 8;

    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(atFiniCpchannel(), 0);
        ASSERT_TRUE(eventually([&] { return descriptors_on_device(kUsb2) == 0; }));
        std::atomic<int> ready{0};
        std::vector<int> results(kThreads, 99);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                std::string command = "AT+T" + std::to_string(i);
                results[i] = send_at_command(command.c_str());
            });
        }
        for (std::thread& t : threads) t.join();

        EXPECT_EQ(handshakes(kUsb2), 1 + round) << "round " << round;
        EXPECT_TRUE(eventually([&] {
            return descriptors_on_device(kUsb2) == kDescriptorsOfAChannel;
        })) << "round "
            << round << ": " << descriptors_on_device(kUsb2)
            << " descriptors on the device, one channel uses " << kDescriptorsOfAChannel;
        // Commands overlapping on the one channel may be refused by it (AT_RESULT_BUSY), never lost
        // otherwise.
        for (int result : results) EXPECT_TRUE(result == CP_OK || result == CP_FAILED) << result;
    }
}

}  // namespace
}  // namespace ostrel::testing
