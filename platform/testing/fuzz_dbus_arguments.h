#pragma once
// Message arguments made from a fuzz input: for a D-Bus signature, one value of every type in it
// (arrays of a few elements, variants of a type the input names), so that fuzz targets of method
// handlers reach them with any arguments, fitting their signature or not. Strings, object paths
// and signatures are either texts of the input that are valid as such, or one of the words the
// target offers (the names a handler compares with). Unix descriptors ('h') are never made.
#include <dbus/dbus.h>

#include <string>
#include <vector>

#include "fuzz_input.h"

namespace addons::testing {

struct FuzzWords {
    std::vector<std::string> strings;  // for 's'
    std::vector<std::string> paths;    // for 'o'; each a valid object path
};

// A signature from the input: one of `usual`, or a text of the input that is a valid signature
// without descriptors; "" otherwise.
std::string fuzz_signature(FuzzInput& input, const std::vector<std::string>& usual);

// Appends one value per complete type of `signature` (a valid one, without 'h') to `message`.
// False when libdbus refused a value (out of memory); the message is then not to be sent.
bool append_fuzz_arguments(DBusMessage* message, const std::string& signature, FuzzInput& input,
                           const FuzzWords& words);

}  // namespace addons::testing
