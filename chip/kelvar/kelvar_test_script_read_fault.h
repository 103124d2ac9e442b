#pragma once
// A firmware script whose storage fails midway, for the loader's tests: the test program defines
// fopen and fopen64 itself (they come before the C library's and the controller stand-in's in the
// symbol search), and a script opened under the armed name reads its first bytes and then fails
// every read with an error, as a failing disk would.
#include <cstddef>
#include <string>

namespace kelvar_test {

// From the next opening of a path ending in `name` on, reads fail with `error` after `good_bytes`.
void fail_script_reads(const std::string& name, std::size_t good_bytes, int error);
// Openings read normally again.
void clear_script_read_fault();

}  // namespace kelvar_test
