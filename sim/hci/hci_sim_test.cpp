// The preloaded stand-in seen from a program: the raw HCI socket calls as the kernel answers
// them, controller 0 behind them, and the firmware directory redirect.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "controller_model.h"
#include "hci_sim_harness.h"
#include "hex_text.h"

namespace hci_sim::testing {
namespace {

// Uses the preloaded library through ordinary socket, poll and file calls, and compares return
// values, errno, packets and records with fixed expectations. A typical test configures the
// controller, opens and binds a socket, sets a filter, writes a command as hex and collects what
// is readable. That order matters: the configuration is read when the socket is opened, and
// without a filter no event arrives. No waiting is needed, as the answers are queued before the
// write returns.
constexpr int kAfBluetooth = 31;
constexpr int kBtprotoHci = 1;

// Laid out as bind reads it, three 16-bit fields without gaps. The defaults name controller 0 and
// its raw channel.
struct Address {
    sa_family_t family = kAfBluetooth;
    uint16_t dev = 0;
    uint16_t channel = 0;
};

// The 16-byte option record, with the padding spelled out so that comparing whole records covers
// named bytes only.
struct Filter16 {
    uint32_t type_mask;
    uint32_t event_mask[2];
    uint16_t opcode;
    uint16_t padding;
};

// Admits event packets (type 4) with codes 0x0E, 0x0F and 0x3E; the last is bit 62, so bit 30 of
// the second word. Opcode 0 accepts completions of any command.
Filter16 events_for(uint16_t opcode) {
    return {1u << 4, {(1u << 0x0E) | (1u << 0x0F), 1u << (0x3E - 32)}, opcode, 0};
}

class HciSim : public HciSimTest {
protected:
    // A socket bound to controller 0, or -1.
    int open_bound() {
        const int fd = socket(kAfBluetooth, SOCK_RAW | SOCK_CLOEXEC, kBtprotoHci);
        if (fd < 0) return -1;
        Address address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void set_filter(int fd, const Filter16& filter) {
        ASSERT_EQ(setsockopt(fd, 0, 2, &filter, sizeof(filter)), 0);
    }
    static bool write_hex(int fd, const std::string& text) {
        Packet bytes;
        EXPECT_TRUE(parse_hex(text, bytes));
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Every packet readable now (the controller answers inside the write).
    static std::vector<std::string> pending(int fd, size_t capacity = 260) {
        std::vector<std::string> packets;
        std::vector<uint8_t> buffer(capacity);
        pollfd input{fd, POLLIN, 0};
        while (poll(&input, 1, 0) == 1) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            packets.push_back(addons::hex_text(buffer.data(), static_cast<size_t>(n)));
        }
        return packets;
    }
};

using Packets = std::vector<std::string>;

TEST_F(HciSim, OpensAndBindsControllerZeroLikeTheKernel) {
    const int fd = socket(kAfBluetooth, SOCK_RAW, kBtprotoHci);
    ASSERT_GE(fd, 0);
    Address wrong_family;
    wrong_family.family = AF_UNIX;
    // A failed bind must leave the socket unbound: the same descriptor is tried with a wrong
    // family, then a missing controller, and still binds at the third attempt.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&wrong_family), sizeof(wrong_family)), -1);
    EXPECT_EQ(errno, EINVAL);
    Address second;
    second.dev = 1;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&second), sizeof(second)), -1);
    EXPECT_EQ(errno, ENODEV);
    Address first;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&first), sizeof(first)), 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&first), sizeof(first)), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(close(fd), 0);

    EXPECT_EQ(socket(kAfBluetooth, SOCK_SEQPACKET, kBtprotoHci), -1);
    EXPECT_EQ(errno, ESOCKTNOSUPPORT);
}

TEST_F(HciSim, HasNoControllerZeroOrNoBluetoothOnRequest) {
    // "absent" leaves Bluetooth in place, so the socket opens and only the bind fails. With "none"
    // further down, the socket call itself fails.
    configure("CONTROLLER", "absent");
    const int fd = socket(kAfBluetooth, SOCK_RAW, kBtprotoHci);
    ASSERT_GE(fd, 0);
    Address address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), -1);
    EXPECT_EQ(errno, ENODEV);
    close(fd);

    configure("CONTROLLER", "none");
    EXPECT_EQ(socket(kAfBluetooth, SOCK_RAW, kBtprotoHci), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST_F(HciSim, ANewSocketsFilterIsEmptyAndLetsNothingThrough) {
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    Filter16 filter;
    // Filled with 0xAB first, so the zeros found afterwards must have been written by getsockopt.
    std::memset(&filter, 0xAB, sizeof(filter));
    socklen_t length = sizeof(filter);
    ASSERT_EQ(getsockopt(fd, 0, 2, &filter, &length), 0);
    const Filter16 zero{};
    EXPECT_EQ(std::memcmp(&filter, &zero, sizeof(filter)), 0);
    ASSERT_TRUE(write_hex(fd, "01 01 10 00"));
    // The controller did answer, but the empty filter dropped the event. The record below shows
    // that the command itself arrived.
    EXPECT_EQ(pending(fd), Packets{});
    EXPECT_EQ(received(), Packets{"01 01 10 00"}) << "received all the same";
    close(fd);
}

TEST_F(HciSim, AnswersTheVersionReadOnePacketPerRead) {
    configure("UNRELATED", "2");
    configure("COMMAND_STATUS", "0");
    configure("LMP_SUBVER", "0x1b00");
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    // The two LE Meta events pass although the filter names an opcode, since only Command Complete
    // and Command Status are matched against it.
    set_filter(fd, events_for(0x1001));
    ASSERT_TRUE(write_hex(fd, "01 01 10 00"));
    EXPECT_EQ(
        pending(fd),
        (Packets{"04 3e 0a 03 00 40 00 18 00 00 00 48 00", "04 3e 0a 03 00 40 00 18 00 00 00 48 00",
                 "04 0f 04 00 01 01 10", "04 0e 0c 01 01 10 00 06 00 00 06 ff ff 00 1b"}));
    close(fd);
}

TEST_F(HciSim, AReadTooSmallTakesTheStartOfOnePacketAndDropsTheRest) {
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    set_filter(fd, events_for(0));
    ASSERT_TRUE(write_hex(fd, "01 01 10 00"));
    ASSERT_TRUE(write_hex(fd, "01 02 fc 00"));
    // Each read takes four bytes and the rest of that packet is lost. In a byte stream the second
    // read would have gone on with the fifth byte of the first packet.
    EXPECT_EQ(pending(fd, 4), (Packets{"04 0e 0c 01", "04 0e 04 01"}));
    close(fd);
}

TEST_F(HciSim, PollSeesExactlyThePacketsWaiting) {
    // One unrelated event of 13 bytes comes before each answer, so the sizes read below are 13 and
    // 15 for the version read, then 13 and 7 for the other command.
    configure("UNRELATED", "1");
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    set_filter(fd, events_for(0));
    pollfd input{fd, POLLIN, 0};
    EXPECT_EQ(poll(&input, 1, 0), 0);
    ASSERT_TRUE(write_hex(fd, "01 01 10 00"));
    uint8_t buffer[260];
    EXPECT_EQ(poll(&input, 1, 0), 1);
    EXPECT_EQ(input.revents, POLLIN);
    EXPECT_EQ(recv(fd, buffer, sizeof(buffer), MSG_PEEK), 13) << "a peek takes nothing";
    EXPECT_EQ(read(fd, buffer, sizeof(buffer)), 13);
    EXPECT_EQ(poll(&input, 1, 0), 1);
    EXPECT_EQ(recv(fd, buffer, sizeof(buffer), 0), 15);
    input.revents = 0;
    EXPECT_EQ(poll(&input, 1, 20), 0) << "nothing left: the kernel's poll times out";

    // A packet taken through another descriptor of the same socket is gone for this one too:
    // poll must not report it (a blocking read after a false "ready" would never return).
    ASSERT_TRUE(write_hex(fd, "01 02 fc 00"));
    // The copy refers to the same open socket, so both descriptors draw on one receive queue.
    const int other = dup(fd);
    ASSERT_GE(other, 0);
    EXPECT_EQ(read(other, buffer, sizeof(buffer)), 13);
    EXPECT_EQ(read(other, buffer, sizeof(buffer)), 7);
    EXPECT_EQ(poll(&input, 1, 20), 0) << "both packets were read through the other descriptor";
    close(other);
    close(fd);
}

TEST_F(HciSim, MatchesCompletionEventsToTheFiltersOpcode) {
    configure("COMMAND_STATUS", "0");
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    set_filter(fd, events_for(0xfc02));
    // The command is 0xfc01 while the filter asks for 0xfc02, so its Status and its Complete are
    // both dropped.
    ASSERT_TRUE(write_hex(fd, "01 01 fc 00"));
    EXPECT_EQ(pending(fd), Packets{}) << "both events name another opcode";
    ASSERT_TRUE(write_hex(fd, "01 02 fc 00"));
    EXPECT_EQ(pending(fd), (Packets{"04 0f 04 00 01 02 fc", "04 0e 04 01 02 fc 00"}));
    close(fd);
}

TEST_F(HciSim, AnswersEachSocketsCommandsAsScriptedThroughTheFilter) {
    const auto answers = directory_ / "answers";
    // Three script lines: two fixed events followed by the controller's own answer, an empty
    // answer, and a fixed completion that names 0xfc09.
    std::ofstream(answers) << "04 3e 01 03 ; 04 05 01 00 ; answer\n"
                              "\n"
                              "04 0e 04 01 09 fc 00\n";
    configure("ANSWERS", answers.string());
    for (int round = 0; round < 2; ++round) {  // the count starts again with each socket
        const int fd = open_bound();
        ASSERT_GE(fd, 0);
        set_filter(fd, events_for(0xfc01));
        // If this packet advanced the count, the command after it would get the empty second line.
        ASSERT_TRUE(write_hex(fd, "02 40 00 01 00 aa")) << "data packets do not count";
        ASSERT_TRUE(write_hex(fd, "01 01 fc 00"));
        EXPECT_EQ(pending(fd), (Packets{"04 3e 01 03", "04 0e 04 01 01 fc 00"}))
            << "event 05 is not in the filter";
        ASSERT_TRUE(write_hex(fd, "01 01 fc 00"));
        EXPECT_EQ(pending(fd), Packets{}) << "the empty line";
        // The third script line completes 0xfc09 although 0xfc01 is sent, so the filter has to ask
        // for 0xfc09 to let it through. It is switched back before the controller's own answer is
        // expected.
        set_filter(fd, events_for(0xfc09));
        ASSERT_TRUE(write_hex(fd, "01 01 fc 00"));
        EXPECT_EQ(pending(fd), Packets{"04 0e 04 01 09 fc 00"}) << "as scripted, whatever was sent";
        set_filter(fd, events_for(0xfc01));
        ASSERT_TRUE(write_hex(fd, "01 01 fc 00"));
        EXPECT_EQ(pending(fd), Packets{"04 0e 04 01 01 fc 00"}) << "past the script";
        close(fd);
    }
}

TEST_F(HciSim, RefusesWritesTheKernelRefuses) {
    const int unbound = socket(kAfBluetooth, SOCK_RAW, kBtprotoHci);
    ASSERT_GE(unbound, 0);
    // The packet itself is well formed, so only the missing controller can be the reason for the
    // refusal.
    EXPECT_FALSE(write_hex(unbound, "01 01 10 00"));
    EXPECT_EQ(errno, EBADFD);
    close(unbound);

    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    // Three bytes are one too few for any packet, while the next write is long enough but starts
    // with an unknown type.
    EXPECT_FALSE(write_hex(fd, "01 01 10"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(write_hex(fd, "07 01 10 00"));
    EXPECT_EQ(errno, EINVAL);
    // One byte over the limit of 1028. The first byte is a valid type, so the length alone causes
    // the error.
    std::vector<uint8_t> huge(1029, 0);
    huge[0] = 0x02;
    EXPECT_EQ(write(fd, huge.data(), huge.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Not one of the refused packets may show up in the record.
    EXPECT_EQ(received(), Packets{});
    close(fd);
}

TEST_F(HciSim, FailsWritesWithAChosenErrorAsOftenAsAsked) {
    // The first two writes fail and the third goes through, so the record holds the command once
    // although it was written three times.
    configure("WRITE_ERRNO", "EINTR:2");
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(write_hex(fd, "01 01 10 00"));
    EXPECT_EQ(errno, EINTR);
    EXPECT_FALSE(write_hex(fd, "01 01 10 00"));
    EXPECT_TRUE(write_hex(fd, "01 01 10 00"));
    EXPECT_EQ(received(), Packets{"01 01 10 00"});
    close(fd);
}

TEST_F(HciSim, RecordsFilterOperationsAndLeavesTheLengthAsTheKernelDoes) {
    const int fd = open_bound();
    ASSERT_GE(fd, 0);
    set_filter(fd, events_for(0x1001));
    uint8_t whole[32] = {};
    socklen_t length = sizeof(whole);
    ASSERT_EQ(getsockopt(fd, 0, 2, whole, &length), 0) << strerror(errno);
    EXPECT_EQ(length, sizeof(whole)) << "the kernel leaves the length as it was";
    EXPECT_EQ(addons::hex_text(whole + 12, 8), "01 10 00 00 00 00 00 00") << "16 bytes and no more";
    uint8_t part[6] = {};
    length = sizeof(part);
    ASSERT_EQ(getsockopt(fd, 0, 2, part, &length), 0);
    EXPECT_EQ(addons::hex_text(part, sizeof(part)), "10 00 00 00 00 c0");
    EXPECT_EQ(getsockopt(fd, 0, 99, part, &length), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    EXPECT_EQ(filter_operations(),
              (Packets{"set 10 00 00 00 00 c0 00 00 00 00 00 40 01 10 00 00",
                       "get 10 00 00 00 00 c0 00 00 00 00 00 40 01 10 00 00",
                       "get 10 00 00 00 00 c0 00 00 00 00 00 40 01 10 00 00"}));
    close(fd);
}

TEST_F(HciSim, RedirectsTheFirmwareDirectory) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the file is opened again.
    std::ofstream(firmware_ / "BLE_10.6.bts") << "script";
    FILE* file = std::fopen("/system/etc/firmware/BLE_10.6.bts", "rb");
    ASSERT_NE(file, nullptr);
    char text[8] = {};
    // Eight bytes are asked for and six are there. The zeroed array leaves a terminator after them
    // for the string comparison.
    EXPECT_EQ(std::fread(text, 1, sizeof(text), file), 6u);
    EXPECT_STREQ(text, "script");
    std::fclose(file);
    const int fd = open("/system/etc/firmware/BLE_10.6.bts", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    close(fd);

    // With the variable gone the path is used as it stands, and the test expects no such file on
    // the host.
    unsetenv("HCI_SIM_FIRMWARE_DIR");
    EXPECT_EQ(std::fopen("/system/etc/firmware/BLE_10.6.bts", "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HciSim, LeavesOtherDescriptorsAlone) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // The text looks like a command, but a pipe is not in the socket table, so all 11 characters
    // must come out unchanged and nothing may be recorded.
    EXPECT_EQ(write(ends[1], "01 01 10 00", 11), 11);
    char text[16] = {};
    EXPECT_EQ(read(ends[0], text, sizeof(text)), 11);
    EXPECT_EQ(close(ends[0]), 0);
    EXPECT_EQ(close(ends[1]), 0);
    EXPECT_EQ(received(), Packets{});
    // The second close has no table entry to act on either, so the error is the kernel's own.
    EXPECT_EQ(close(ends[0]), -1) << "a closed descriptor stays closed";
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace hci_sim::testing
