// dovrril: runs one of libdovrril's card services from the shell and prints its result.
//
//   dovrril imsi          the card's IMSI
//   dovrril uimauth       which card authentication the modem supports
//   dovrril cave RANDU    the CAVE computation on RANDU
//   dovrril md5 CHAP      the MD5 computation on CHAP
//
// The result goes to standard output as the library returns it (a CAVE or MD5 value keeps its
// leading blank); a failure is reported on standard error with exit status 1, a usage error with
// its reason and status 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dovrril.h"
#include "malloc_ptr.h"
#include "standard_options.h"

namespace {

using unique_text = addons::malloc_ptr<char>;

constexpr const char kUsage[] =
    "usage: dovrril imsi | uimauth | cave RANDU | md5 CHAP\n"
    "       dovrril --help | --version\n"
    "  imsi          the card's IMSI\n"
    "  uimauth       which card authentication the modem supports\n"
    "  cave RANDU    the CAVE computation on RANDU\n"
    "  md5 CHAP      the MD5 computation on CHAP\n"
    "Each runs one command on /dev/mux_qsc3. Exit status: 0 the result printed, 1 the service\n"
    "failed (the library's log says why), 2 a usage error.\n";

int usage_error(const char* reason, const char* word = "") {
    std::fprintf(stderr, "dovrril: %s%s\n%s", reason, word, kUsage);
    return 2;
}

int report(const char* service, const char* result) {
    if (result == nullptr) {
        std::fprintf(stderr, "dovrril: %s failed\n", service);
        return 1;
    }
    std::printf("%s\n", result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = addons::cli::answer_help_or_version(argc, argv, "dovrril", kUsage)) {
        return *status;
    }
    if (argc < 2) return usage_error("no service given");
    const char* service = argv[1];
    if (std::strcmp(service, "imsi") == 0 && argc == 2) {
        return report(service, unique_text(dsatvend_get_imsi()).get());
    }
    if (std::strcmp(service, "uimauth") == 0 && argc == 2) {
        char out[256] = {};
        return report(service, fn_uim_auth(out) == 0 ? out : nullptr);
    }
    if (std::strcmp(service, "cave") == 0 && argc == 3) {
        return report(service, unique_text(dsatvend_exec_cave_cmd(argv[2])).get());
    }
    if (std::strcmp(service, "md5") == 0 && argc == 3) {
        return report(service, unique_text(dsatvend_exec_md5_authr(argv[2])).get());
    }
    if (std::strcmp(service, "imsi") == 0 || std::strcmp(service, "uimauth") == 0) {
        return usage_error("no argument after ", service);
    }
    if (std::strcmp(service, "cave") == 0) return usage_error("cave takes one RANDU");
    if (std::strcmp(service, "md5") == 0) return usage_error("md5 takes one CHAP");
    return usage_error("unknown service ", service);
}
