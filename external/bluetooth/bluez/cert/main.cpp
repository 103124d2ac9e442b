// The certification plug-in's descriptor: the daemon loads the plug-in through it, calls init once
// the plug-in is accepted and exit at shut-down. The plug-in only makes sense while the daemon
// runs its attribute server: the test databases live in it.
#include "btd_plugin.h"
#include "cert_log.h"
#include "server.h"

namespace {

btd_plugin_record cert_first = {"cert", 1};
btd_plugin_record cert_second = {"cert", 0};

int cert_init() noexcept {
    if (!main_opts.attrib_server) {
        cert::debug(cert::kMainSource, __func__, "Attribute server is disabled");
        return -1;
    }
    return cert_server_init();
}

void cert_exit() noexcept {
    // Init registered nothing when the attribute server was off.
    if (main_opts.attrib_server) cert_server_exit();
}

}  // namespace

extern "C" {

BTD_EXPORT struct bluetooth_plugin_desc bluetooth_plugin_desc = {
    "cert", "orvelle-1.2.3.10", 0, cert_init, cert_exit, &cert_first, &cert_second,
};

}  // extern "C"
