#include "modem_testbed.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "glib_handles.h"

namespace addons::sim {
namespace {

constexpr const char* kPowerDevice = "/sys/devices/platform/xmm_power";

std::string device_name(const std::string& devnode) {
    const std::string prefix = "/dev/";
    if (devnode.compare(0, prefix.size(), prefix) != 0 || devnode.size() == prefix.size() ||
        devnode.find('/', prefix.size()) != std::string::npos)
        throw std::invalid_argument("not a device node directly under /dev: " + devnode);
    return devnode.substr(prefix.size());
}

// Device numbers that stat() reports for the nodes: USB serial ports have major 188; the
// multiplexer channels get one of the numbers reserved for local use.
std::string device_number(const std::string& name, int index) {
    if (name.compare(0, 6, "ttyUSB") == 0) return "188:" + name.substr(6);
    return "240:" + std::to_string(index);
}

void add_from_string(UMockdevTestbed* tb, const std::string& description) {
    GError* raw = nullptr;
    if (!umockdev_testbed_add_from_string(tb, description.c_str(), &raw)) {
        GErrorPtr error(raw);
        throw std::runtime_error("umockdev refused a device: " +
                                 std::string(error ? error->message : "unknown error"));
    }
}

}  // namespace

struct ModemTestbed::Device {
    std::string syspath;
    std::string slave_path;
    int master = -1;  // umockdev's, by number: umockdev owns it
    std::unique_ptr<ScriptedModem> modem;
};

void ModemTestbed::TestbedUnref::operator()(_UMockdevTestbed* tb) const {
    g_object_unref(tb);
}

const std::vector<std::string>& ModemTestbed::all_devices() {
    static const std::vector<std::string> kAll = {"/dev/mux_qsc3", "/dev/mux_qsc6", "/dev/mux_mtk7",
                                                  "/dev/ttyUSB2"};
    return kAll;
}

// umockdev_in_mock_environment() only tells whether $UMOCKDEV_DIR is set, which a test bed does
// for itself; what matters is whether umockdev's preloaded library is in this process.
bool ModemTestbed::wrapper_active() {
    bool found = false;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libumockdev-preload")) {
                *static_cast<bool*>(data) = true;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

ModemTestbed::ModemTestbed(const std::vector<std::string>& devices,
                           std::optional<std::string> power)
    // A file of its own (a memfd has an inode no other file shares), so that a descriptor
    // number still holding it can be told apart from one reused by anything else.
    : placeholder_(::memfd_create("modem-testbed-released-master", MFD_CLOEXEC)),
      testbed_(umockdev_testbed_new()) {
    if (!placeholder_)
        throw std::runtime_error("memfd_create: " + std::string(std::strerror(errno)));
    if (!testbed_) throw std::runtime_error("umockdev_testbed_new failed");
    try {
        add_devices(devices);
        if (power) set_power(*power);
    } catch (...) {
        release();
        throw;
    }
}

void ModemTestbed::add_devices(const std::vector<std::string>& devices) {
    const std::string root = root_dir();
    int index = 0;
    for (const auto& devnode : devices) {
        std::string name = device_name(devnode);
        if (devices_.count(devnode)) throw std::invalid_argument("device given twice: " + devnode);
        auto device = std::make_unique<Device>();
        device->syspath = "/sys/devices/virtual/tty/" + name;
        // An "N:" line without contents is what makes umockdev back the node with a pty.
        add_from_string(testbed_.get(), "P: /devices/virtual/tty/" + name + "\nN: " + name +
                                            "\nE: SUBSYSTEM=tty\nE: DEVNAME=" + devnode +
                                            "\nA: dev=" + device_number(name, ++index) + "\n");
        int master = umockdev_testbed_get_dev_fd(testbed_.get(), devnode.c_str());
        if (master < 0) throw std::runtime_error("umockdev made no pty for " + devnode);
        device->master = master;
        Device& added = *devices_.emplace(devnode, std::move(device)).first->second;
        // Children (modem-sim's command) must not inherit the masters: a stray master would
        // keep the pty alive past a hang-up.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        termios t{};
        if (::tcgetattr(master, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(master, TCSANOW, &t);
        }
        char pts[128];
        if (::ptsname_r(master, pts, sizeof pts) != 0)
            throw std::runtime_error("no slave name for " + devnode);
        added.slave_path = pts;
        unique_fd own(::fcntl(master, F_DUPFD_CLOEXEC, 0));
        if (!own)
            throw std::runtime_error("dup of the pty master: " + std::string(strerror(errno)));
        added.modem = std::make_unique<ScriptedModem>(std::move(own));
        added.modem->set_hang_up_hook(
            [master, placeholder = placeholder_.get(), node = root + devnode] {
                // See the header: the node goes first, so that no open reaches the pty once it
                // is hung up; then umockdev's master, whose number stays valid for umockdev.
                ::unlink(node.c_str());
                ::dup3(placeholder, master, O_CLOEXEC);
            });
    }
}

ModemTestbed::~ModemTestbed() {
    release();
}

void ModemTestbed::release() noexcept {
    // The modems first: they serve duplicates of umockdev's masters.
    std::vector<int> masters;
    for (auto& [devnode, device] : devices_) {
        device->modem.reset();
        if (device->master >= 0) {
            ::dup3(placeholder_.get(), device->master, O_CLOEXEC);
            masters.push_back(device->master);
        }
    }
    devices_.clear();
    testbed_.reset();
    // A number that still holds the placeholder was left open by umockdev: ours to close now.
    // (One that umockdev did close, and that something else got since, holds another file.)
    struct stat own {};
    if (::fstat(placeholder_.get(), &own) != 0) return;
    for (int number : masters) {
        struct stat st {};
        if (::fstat(number, &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino)
            ::close(number);
    }
}

ScriptedModem& ModemTestbed::modem(const std::string& devnode) {
    auto it = devices_.find(devnode);
    if (it == devices_.end()) throw std::out_of_range("no such device in the test bed: " + devnode);
    return *it->second->modem;
}

bool ModemTestbed::has_device(const std::string& devnode) const {
    return devices_.count(devnode) != 0;
}

std::vector<std::string> ModemTestbed::devices() const {
    std::vector<std::string> out;
    for (const auto& [devnode, device] : devices_) out.push_back(devnode);
    return out;
}

std::string ModemTestbed::slave_path(const std::string& devnode) const {
    auto it = devices_.find(devnode);
    if (it == devices_.end()) throw std::out_of_range("no such device in the test bed: " + devnode);
    return it->second->slave_path;
}

void ModemTestbed::set_power(const std::string& text) {
    if (!power_present_) {
        add_from_string(testbed_.get(),
                        std::string("P: ") + (kPowerDevice + 4) + "\nE: SUBSYSTEM=platform\n");
        power_present_ = true;
    }
    // Written whole, so a reader sees the old text or the new one.
    umockdev_testbed_set_attribute(testbed_.get(), kPowerDevice, "state", text.c_str());
}

void ModemTestbed::remove_power() {
    if (!power_present_) return;
    umockdev_testbed_remove_device(testbed_.get(), kPowerDevice);
    power_present_ = false;
}

std::string ModemTestbed::root_dir() const {
    GCharPtr dir(umockdev_testbed_get_root_dir(testbed_.get()));
    return dir ? std::string(dir.get()) : std::string();
}

}  // namespace addons::sim
