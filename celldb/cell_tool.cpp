/*
 * Runs one command from an argument list against a database file and prints the outcome. The
 * command's name, argument count and integers are all checked before the library is called, so a
 * malformed command leaves the file untouched. Then the path is set, the database opened, the
 * command run and the database closed, in that order. Rows reach the output through a callback
 * that finds its stream and counter in file-level variables, so two runs must not overlap.
 */
#include "cell_tool.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "ravelin.h"

namespace ravelin {
namespace {

constexpr const char kUsage[] =
    "usage: celldb [-v] FILE COMMAND [ARGUMENTS]\n"
    "  insert CELLID FREQ [PARAM]  record the use of a cell (new, or its date refreshed)\n"
    "  search CELLID               show the rows of a cell id\n"
    "  delete CELLID FREQ          delete a cell\n"
    "  list                        show every row\n"
    "  sql STATEMENT               run a statement, showing the rows it produces\n"
    "Rows are shown as cellid|freq|use_date|param. -v shows the library's log lines.\n";

// Row callbacks get no context pointer, so the rows' destination is held here for the one
// command the driver runs.
std::ostream* row_output = nullptr;
// Reset by each run, since several runs may share one process.
int rows_shown = 0;

// A null value prints as nothing between its separators: 1, NULL, 'x' becomes "1||x".
int show_row(void*, int columns, char** texts, char**) {
    for (int c = 0; c < columns; ++c) {
        if (c > 0) *row_output << '|';
        if (texts[c] != nullptr) *row_output << texts[c];
    }
    *row_output << '\n';
    ++rows_shown;
    return 0;
}

// The empty string needs its own test, because strtol would return 0 with `end` at the terminator,
// just as for a valid number. "2x" fails because `end` stops at the x. "2147483648" fails the
// INT_MAX comparison, or through errno where long has 32 bits.
std::optional<int> parse_int(const char* text) {
    if (*text == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

struct Command {
    const char* name;
    // Both bounds are inclusive and count only what follows the command's name.
    int min_arguments;
    int max_arguments;
};

constexpr Command kCommands[] = {
    {"insert", 2, 3}, {"search", 1, 1}, {"delete", 2, 2}, {"list", 0, 0}, {"sql", 1, 1},
};

const Command* find_command(const char* name) {
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

void show_count(std::ostream& out) {
    out << rows_shown << (rows_shown == 1 ? " row\n" : " rows\n");
}

}  // namespace

int run_cell_tool(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc < 3) {
        err << kUsage;
        return 2;
    }
    const char* file = argv[1];
    const Command* command = find_command(argv[2]);
    // With "celldb FILE insert 1 2", argc is 5 and this is 2.
    int arguments = argc - 3;
    const char* const* arg = argv + 3;
    if (command == nullptr || arguments < command->min_arguments ||
        arguments > command->max_arguments) {
        err << kUsage;
        return 2;
    }
    std::optional<int> cellid;
    std::optional<int> freq;
    // `list` has no arg[0] to parse, and the argument of `sql` is free text.
    if (command->name != std::string("list") && command->name != std::string("sql")) {
        cellid = parse_int(arg[0]);
        if (arguments > 1) freq = parse_int(arg[1]);
        if (!cellid || (arguments > 1 && !freq)) {
            err << "celldb: cell ids and frequencies are decimal 32-bit integers\n";
            return 2;
        }
    }
    if (set_db_path(file) != 0) {
        err << "celldb: the file name must be shorter than " << sizeof database_file
            << " characters\n";
        return 2;
    }
    if (init_db() != 0) {
        err << "celldb: cannot open " << file << '\n';
        return 1;
    }

    row_output = &out;
    rows_shown = 0;
    std::string name = command->name;
    if (name == "insert") {
        // An omitted PARAM is stored as an empty string, not as NULL.
        insert_record(*cellid, *freq, arguments > 2 ? arg[2] : "");
        out << (record_exist() ? "refreshed" : "inserted") << " cell " << *cellid << " freq "
            << *freq << '\n';
    } else if (name == "search") {
        search_record(*cellid, show_row);
        show_count(out);
    } else if (name == "delete") {
        delete_record(*cellid, *freq);
        out << "deleted cell " << *cellid << " freq " << *freq << '\n';
    } else if (name == "list") {
        list_all_records(show_row);
        show_count(out);
    } else {
        execute_sql(arg[0], show_row);
        show_count(out);
    }
    // The stream belongs to the caller and may be gone after the return.
    row_output = nullptr;
    close_db();
    return 0;
}

}  // namespace ravelin
