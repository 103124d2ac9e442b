// The CP channel: the one AT channel this library keeps open to the modem.
//
// Thread rules: initialisation and atFiniCpchannel run one at a time under `init_lock`, which
// guards the CP descriptor and the reads of `modem_type` made while initialising. The initialised
// flag is atomic so that isCpchannelInitialized never waits for a handshake in progress. Commands
// themselves are serialised by the AT channel's own command lock, not here. Lock order: the
// initialisation lock, then the AT channel's command lock (taken by the handshake). The channel
// calls back into this file only through the reader-closed callback, on its reader thread and
// without its lock; the callback sets an atomic and takes no lock. The lock and what it guards
// are annotated for clang's thread-safety analysis; `modem_type` is not (an exported variable
// that callers may also set directly), so its reads here are under the lock by this file's rule.
#include "cp_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "annotated_mutex.h"
#include "cp_log.h"
#include "cp_power.h"
#include "modem_device.h"
#include "ostreljni.h"
#include "thread_annotations.h"
#include "unique_fd.h"

// Declared extern "C" in ostreljni.h; NULL until a caller names its modem.
const char* modem_type = nullptr;

namespace ostrel {
namespace {

struct CpChannelState {
    addons::Mutex init_lock;
    // The descriptor handed to the AT channel, which owns and closes it; -1 when none is open.
    int fd GUARDED_BY(init_lock) = -1;
    // Reported by isCpchannelInitialized. Initialisation clears it and never sets it: the send
    // functions therefore always initialise, and for "tarvik" that ends at the cheap reuse step.
    std::atomic<unsigned char> initialised{0};
    // Set by the AT channel's reader when it ends on its own (the modem hung up, the USB device
    // went away), cleared before each opening. A channel in that state answers every command
    // with -3, so the reuse step must not keep it.
    std::atomic<bool> reader_ended{false};
};

// Never destroyed: a Java thread may still call in while the process exits.
CpChannelState& state() {
    static CpChannelState* const instance = new CpChannelState;
    return *instance;
}

// The AT channel's reader-closed callback: runs on the reader thread, so it only leaves a mark.
void note_reader_ended() {
    state().reader_ended = true;
}

// Whether the channel opened on the CP descriptor is still running: it still holds that
// descriptor (nobody ran at_close or at_port_close behind this file's back) and its reader has
// not ended. Only then is it worth reusing; a dead one would fail every command until
// atFiniCpchannel, which the Java bridge never calls.
bool channel_still_open(const CpChannelState& cp) REQUIRES(cp.init_lock) {
    return cp.fd >= 0 && at_getfd() == cp.fd && !cp.reader_ended.load();
}

// Closes the channel and forgets its descriptor.
int close_channel(CpChannelState& cp) REQUIRES(cp.init_lock) {
    int result = at_close();
    cp.fd = -1;
    cp.initialised = 0;
    return result;
}

int init_locked(CpChannelState& cp) REQUIRES(cp.init_lock) {
    cp_log("cpChannelInit %d\n", cp.initialised.load());
    cp_log("begin to open:%s\n", printable(modem_type));
    check_cp_power();
    cp.initialised = 0;

    if (channel_still_open(cp) && reuses_open_channel(modem_type)) {
        cp_log("madd");
        return 1;
    }
    cp_log(" mFd2=%d", cp.fd);
    // Every other initialisation opens the device again; the earlier channel (and its reader)
    // goes first, so that no descriptor or reader thread is left behind. That includes a
    // "tarvik" channel whose reader has ended: it is opened afresh instead of reused.
    if (cp.fd >= 0) close_channel(cp);

    const ModemDevice* device = device_for_modem_type(modem_type);
    if (device != nullptr) cp_log("%s", device->open_log);
    const char* path = device != nullptr ? device->path : nullptr;
    cp_log("begin to open %s,%s:\n", printable(path), printable(modem_type));

    addons::unique_fd opened;
    if (path != nullptr) {
        opened.reset(::open(path, O_RDWR));
    } else {
        errno = ENODEV;
    }
    if (!opened) {
        cp_log("Unable to open %s: %s\n", printable(path), std::strerror(errno));
        return 0;
    }

    int fd = opened.get();
    cp.reader_ended = false;
    at_set_on_reader_closed(&note_reader_ended);
    int result = at_open(fd, nullptr);
    if (result != 0) {
        // The channel may still hold the number; at_port_close releases it exactly once,
        // whether the channel kept it or not.
        (void)opened.release();
        at_port_close();
        cp_log("AT error %d on at_open\n", result);
        return 0;
    }
    cp.fd = opened.release();  // the channel owns it from here on
    cp_log(" mFd3=%d", cp.fd);

    result = at_handshake();
    if (result != AT_RESULT_OK) {
        close_channel(cp);
        cp_log("not real do AT error %d on at_handshake", result);
        return 0;
    }
    return 1;
}

}  // namespace

bool cp_channel_ready() {
    if (state().initialised.load() != 0) return true;
    return atInitCpChannel() == 1;
}

void cp_channel_select_modem(const char* type) {
    CpChannelState& cp = state();
    addons::MutexLock<addons::Mutex> lock(cp.init_lock);
    modem_type = type;
}

}  // namespace ostrel

extern "C" int atInitCpChannel(void) {
    ostrel::CpChannelState& cp = ostrel::state();
    addons::MutexLock<addons::Mutex> lock(cp.init_lock);
    return ostrel::init_locked(cp);
}

extern "C" int atFiniCpchannel(void) {
    ostrel::CpChannelState& cp = ostrel::state();
    addons::MutexLock<addons::Mutex> lock(cp.init_lock);
    return ostrel::close_channel(cp);
}

extern "C" int isCpchannelInitialized(void) {
    return ostrel::state().initialised.load();
}
