// dovrril: runs one of libdovrril's card services from the shell and prints its result.
//
//   dovrril imsi          the card's IMSI
//   dovrril uimauth       which card authentication the modem supports
//   dovrril cave RANDU    the CAVE computation on RANDU
//   dovrril md5 CHAP      the MD5 computation on CHAP
//
// The result goes to standard output as the library returns it (a CAVE or MD5 value keeps its
// leading blank); a failure is reported on standard error with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dovrril.h"
#include "malloc_ptr.h"

namespace {

using unique_text = addons::malloc_ptr<char>;

int usage() {
    std::fprintf(stderr, "usage: dovrril imsi | uimauth | cave RANDU | md5 CHAP\n");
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
    if (argc < 2) return usage();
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
    return usage();
}
