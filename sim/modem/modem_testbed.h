#pragma once
// The modem devices of the phone, faked with umockdev so that code under test opens its real fixed
// paths unchanged: "/dev/mux_qsc3", "/dev/mux_qsc6", "/dev/mux_mtk7" and "/dev/ttyUSB2" become
// pty-backed character devices, each served by a ScriptedModem on its pty master, and the modem's
// power-state file "/sys/devices/platform/xmm_power/state" is present with a chosen text, or
// absent.
//
// The redirection of /dev and /sys happens in the process that opens the paths, through
// umockdev's preloaded library: a test whose code under test runs in-process must itself run
// under umockdev-wrapper (see addons_add_umockdev_test in CMakeLists.txt and wrapper_active()).
// The test bed itself needs no preload: it creates the files and sets $UMOCKDEV_DIR, which
// children inherit (modem-sim runs its command through the wrapper).
//
// How it is built, and what follows from it:
//  - umockdev makes a device without recorded contents a pty: it opens a pty pair, closes the
//    slave, points the node in its /dev at the slave ("/dev/pts/N") and keeps the master, which
//    it hands out through umockdev_testbed_get_dev_fd and which "must not be closed". The modem
//    serves a duplicate of it; umockdev holds no slave open, so the modem's open/close tracking
//    sees exactly the opens and closes of the code under test (by inotify on the slave's node,
//    which an open through the symlink reaches).
//  - The pty is put in raw mode from the master (the termios of a pty pair is the slave's), so
//    the slave neither echoes the modem's answers back nor translates CR and LF.
//  - umockdev keeps its master open even after removing a device, so closing the modem's
//    duplicate would not hang the slave up. A hang-up of a test bed modem therefore also puts a
//    placeholder of the test bed's in place of umockdev's master, at the same descriptor number:
//    the slave's users see end of file or EIO, as with any pty whose master closed.
//  - The hang-up also removes the device's node, so that opening the path fails with ENOENT, as
//    with a modem that went away (umockdev passes the open on to the real path, which a machine
//    without the phone's devices does not have). Leaving the node would not do: it names the slave
//    ("/dev/pts/N"), and once the pty is gone any process on the machine may get a new pty with
//    that number, whose modem a reopening of the old path would then reach.
//  - umockdev never closes its masters, not even when the test bed is destroyed: a process making
//    test bed after test bed would keep every pty it ever made. The destructor therefore puts the
//    placeholder in their place too, which releases the ptys, and closes whatever of it umockdev
//    left behind once the test bed is gone.
//  - One test bed per process at a time ($UMOCKDEV_DIR is process-wide).
//
// Thread rules: construct, destroy and change the power file on one thread; the modems follow
// their own rules (scripted_modem.h).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scripted_modem.h"

struct _UMockdevTestbed;

namespace addons::sim {

class ModemTestbed {
public:
    static constexpr const char* kPowerStatePath = "/sys/devices/platform/xmm_power/state";
    // The four device paths the phone's libraries open.
    static const std::vector<std::string>& all_devices();

    // Creates the devices named (any "/dev/..." paths; usually a subset of all_devices()) and the
    // power file with `power` as its exact contents (none: absent). Throws std::runtime_error when
    // umockdev refuses.
    explicit ModemTestbed(const std::vector<std::string>& devices = all_devices(),
                          std::optional<std::string> power = std::string("ON\n"));
    ~ModemTestbed();
    ModemTestbed(const ModemTestbed&) = delete;
    ModemTestbed& operator=(const ModemTestbed&) = delete;

    // Whether this process runs with umockdev's preload, i.e. whether its own opens of /dev and
    // /sys paths reach the test bed. Tests check it first, to fail clearly instead of opening
    // the real devices (or none).
    static bool wrapper_active();

    // The scripted modem behind `devnode`; throws std::out_of_range for a device not created.
    ScriptedModem& modem(const std::string& devnode);
    bool has_device(const std::string& devnode) const;
    std::vector<std::string> devices() const;
    // The pty slave behind `devnode` ("/dev/pts/N"), which the node leads to.
    std::string slave_path(const std::string& devnode) const;

    // The power file: present with exactly `text` (created if absent), or absent.
    void set_power(const std::string& text);
    void remove_power();
    bool power_present() const { return power_present_; }

    // The test bed's root folder ($UMOCKDEV_DIR): its dev/ and sys/ stand for /dev and /sys.
    std::string root_dir() const;

private:
    struct Device;
    struct TestbedUnref {
        void operator()(_UMockdevTestbed* tb) const;
    };
    void add_devices(const std::vector<std::string>& devices);
    // Stops the modems and releases the ptys; the destructor's work, also done when the
    // constructor fails.
    void release() noexcept;

    // Put in place of umockdev's masters, which thereby go (see the top of this file).
    unique_fd placeholder_;
    std::unique_ptr<_UMockdevTestbed, TestbedUnref> testbed_;
    std::map<std::string, std::unique_ptr<Device>> devices_;
    bool power_present_ = false;
};

}  // namespace addons::sim
