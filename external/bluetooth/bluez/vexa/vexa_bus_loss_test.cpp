// The bus going away under the daemon stand-in while vexa waits for the application's answer to a
// read: as a bus that shuts down (SIGTERM) or one that crashes (SIGKILL). The call the plug-in
// made is ended by the lost connection, the daemon ends on its own with status 1 and its
// message, and in the sanitizer builds without a leak or a fault (either would change its
// status).
#include <signal.h>

#include <thread>

#include "vexa_test_fixture.h"

namespace vexa_test {
namespace {

class VexaBusLoss : public VexaTest, public ::testing::WithParamInterface<int> {};

TEST_P(VexaBusLoss, EndsTheDaemonCleanlyWhileAReadWaitsForTheApplication) {
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
    ASSERT_NO_FATAL_FAILURE(AddSampleService(true));
    AddDevice("", kPeer, "bredr");
    app().set_answer(TestApplication::Answer::kSilence);
    // The device's read blocks on the application; the control call that asked for it ends when
    // the bus goes.
    std::thread reader([this] { gatt().read("", kPeer, kValue); });
    bool asked = app().wait_for_calls("ReadCB", 1);
    EXPECT_TRUE(asked);
    StopBus(GetParam());
    reader.join();
    EXPECT_EQ(daemon().process().wait_exit(20s), 1) << daemon().log();
    const std::string& log = daemon().log();
    EXPECT_NE(log.find("bluetoothd-sim: the bus closed the connection\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("bluetoothd-sim: gone\n"), std::string::npos) << log;
    EXPECT_EQ(daemon().process().err().find("Sanitizer"), std::string::npos)
        << daemon().process().err();
}

INSTANTIATE_TEST_SUITE_P(Signals, VexaBusLoss, ::testing::Values(SIGTERM, SIGKILL));

}  // namespace
}  // namespace vexa_test
