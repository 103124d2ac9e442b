#pragma once
// The celldb command-line driver: one command on one database file through the library's
// exported functions (open the file, run the command, close it).
#include <ostream>

namespace ravelin {

// argv[0] is the program name, argv[1] the database file, then the command and its arguments.
// Rows and results go to out, usage and errors to err. Returns the exit status: 0 done, 1 the
// file could not be opened, 2 a usage error.
int run_cell_tool(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace ravelin
