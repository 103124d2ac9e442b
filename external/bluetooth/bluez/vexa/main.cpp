// The vexa plug-in's descriptor: the daemon loads the plug-in through it, calls init once the
// plug-in is accepted and exit at shut-down. The plug-in lives only when the daemon runs its
// attribute server; without it there is nothing to add attributes to.
#include "btd_plugin.h"
#include "server.h"
#include "vexa_log.h"

namespace {

btd_plugin_record vexa_first = {"vexa", 1};
btd_plugin_record vexa_second = {"vexa", 0};

int vexa_init() noexcept {
    if (!main_opts.attrib_server) {
        vexa::debug(vexa::kMainSource, __func__, "Attribute server is disabled");
        return -1;
    }
    return vexa_server_init();
}

void vexa_exit() noexcept {
    // Init registered nothing when the attribute server was off.
    if (main_opts.attrib_server) vexa_server_exit();
}

}  // namespace

extern "C" {

BTD_EXPORT struct bluetooth_plugin_desc bluetooth_plugin_desc = {
    "vexa", "orvelle-1.2.3.10", 0, vexa_init, vexa_exit, &vexa_first, &vexa_second,
};

}  // extern "C"
