#include "cell_tool.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "parse_number.h"
#include "program_version.h"
#include "ravelin.h"

namespace ravelin {
namespace {

constexpr const char kUsage[] =
    "usage: celldb [-v] FILE COMMAND [ARGUMENTS]\n"
    "       celldb --help | --version\n"
    "  insert CELLID FREQ [PARAM]  record the use of a cell (new, or its date refreshed)\n"
    "  search CELLID               show the rows of a cell id\n"
    "  delete CELLID FREQ          delete a cell\n"
    "  list                        show every row\n"
    "  sql STATEMENT               run a statement, showing the rows it produces\n"
    "Rows are shown as cellid|freq|use_date|param. -v shows the library's log lines.\n"
    "Exit status: 0 done, 1 a failure (the file, the statement, an absent cell), 2 a usage "
    "error.\n";

// The rows' destination for the one command the driver runs: row callbacks get no context
// pointer (the library passes NULL), so it is held here.
struct RowOutput {
    std::ostream* out = nullptr;
    int shown = 0;
};
RowOutput row_sink;

void show_columns(int columns, const char* const* texts) {
    for (int c = 0; c < columns; ++c) {
        if (c > 0) *row_sink.out << '|';
        if (texts[c] != nullptr) *row_sink.out << texts[c];
    }
    *row_sink.out << '\n';
    ++row_sink.shown;
}

int show_row(void*, int columns, char** texts, char**) {
    show_columns(columns, texts);
    return 0;
}

std::optional<int> parse_int(const char* text) {
    return addons::cli::parse_number<int32_t>(text);
}

struct Command {
    const char* name;
    int min_arguments;
    int max_arguments;
    const char* shape;  // for the reason of a usage error
};

constexpr Command kCommands[] = {
    {"insert", 2, 3, "insert CELLID FREQ [PARAM]"},
    {"search", 1, 1, "search CELLID"},
    {"delete", 2, 2, "delete CELLID FREQ"},
    {"list", 0, 0, "list"},
    {"sql", 1, 1, "sql STATEMENT"},
};

const Command* find_command(const char* name) {
    for (const Command& command : kCommands) {
        if (std::strcmp(command.name, name) == 0) return &command;
    }
    return nullptr;
}

void show_count(std::ostream& out) {
    out << row_sink.shown << (row_sink.shown == 1 ? " row\n" : " rows\n");
}

// A table from user_get_table, with its error text; both freed with the owner.
struct TableResult {
    struct TableFree {
        void operator()(char** table) const { sqlite3_free_table(table); }
    };
    struct TextFree {
        void operator()(char* text) const { sqlite3_free(text); }
    };
    int code = SQLITE_OK;
    std::unique_ptr<char*, TableFree> table;
    int rows = 0;
    int columns = 0;
    std::unique_ptr<char, TextFree> error;

    std::string reason() const { return error ? error.get() : sqlite3_errstr(code); }
    // The first column of the first row as a number (for "select count(*)" and the like).
    long long number() const {
        if (rows < 1 || columns < 1 || table.get()[columns] == nullptr) return 0;
        return std::strtoll(table.get()[columns], nullptr, 10);
    }
};

// The library's statement functions return 0 whatever happened; the driver asks the same
// connection through user_get_table, which reports SQLite's result.
TableResult query(const std::string& sql) {
    TableResult result;
    char** table = nullptr;
    char* error = nullptr;
    result.code = user_get_table(sql.c_str(), &table, &result.rows, &result.columns, &error);
    result.table.reset(table);
    result.error.reset(error);
    return result;
}

// Rows changed on this connection since init_db opened it.
long long changes_so_far() {
    return query("select total_changes()").number();
}

long long cell_count(int cellid, int freq) {
    return query("select count(*) from members where cellid=" + std::to_string(cellid) +
                 " and freq=" + std::to_string(freq))
        .number();
}

std::string cell_name(int cellid, int freq) {
    return "cell " + std::to_string(cellid) + " freq " + std::to_string(freq);
}

int usage_error(std::ostream& err, const std::string& reason) {
    err << "celldb: " << reason << '\n' << kUsage;
    return 2;
}

int run_command(const std::string& name, const char* file, const char* const* arg, int arguments,
                std::optional<int> cellid, std::optional<int> freq, std::ostream& out,
                std::ostream& err) {
    if (name == "sql") {
        // Through user_get_table rather than execute_sql, so that a failed statement is seen.
        TableResult result = query(arg[0]);
        if (result.code != SQLITE_OK) {
            err << "celldb: " << file << ": " << result.reason() << '\n';
            return 1;
        }
        for (int row = 1; row <= result.rows; ++row) {
            show_columns(result.columns, result.table.get() + row * result.columns);
        }
        show_count(out);
        return 0;
    }
    // The library opens any file without looking at it (SQLite reads it only at the first
    // statement): a file that is not a cell database is found here, before any command.
    TableResult probe = query("select cellid, freq, use_date, param from members limit 0");
    if (probe.code != SQLITE_OK) {
        err << "celldb: " << file << ": " << probe.reason() << '\n';
        return 1;
    }
    if (name == "insert") {
        insert_record(*cellid, *freq, arguments > 2 ? arg[2] : "");
        const bool existed = record_exist() != 0;
        if (changes_so_far() == 0) {
            err << "celldb: " << file << ": cannot record " << cell_name(*cellid, *freq) << '\n';
            return 1;
        }
        out << (existed ? "refreshed " : "inserted ") << cell_name(*cellid, *freq) << '\n';
    } else if (name == "search") {
        search_record(*cellid, show_row);
        show_count(out);
    } else if (name == "delete") {
        if (cell_count(*cellid, *freq) == 0) {
            err << "celldb: " << file << ": no " << cell_name(*cellid, *freq) << '\n';
            return 1;
        }
        delete_record(*cellid, *freq);
        if (changes_so_far() == 0) {
            err << "celldb: " << file << ": cannot delete " << cell_name(*cellid, *freq) << '\n';
            return 1;
        }
        out << "deleted " << cell_name(*cellid, *freq) << '\n';
    } else {
        list_all_records(show_row);
        show_count(out);
    }
    return 0;
}

}  // namespace

int run_cell_tool(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        out << kUsage;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        out << "celldb " << ADDONS_VERSION << '\n';
        return 0;
    }
    if (argc < 2) return usage_error(err, "no database file given");
    // A word like an option is not taken for a file name: the file would be created.
    if (argv[1][0] == '-') return usage_error(err, std::string("unknown option ") + argv[1]);
    if (argv[1][0] == '\0') return usage_error(err, "the database file name is empty");
    if (argc < 3) return usage_error(err, "no command given");
    const char* file = argv[1];
    const Command* command = find_command(argv[2]);
    int arguments = argc - 3;
    const char* const* arg = argv + 3;
    if (command == nullptr) return usage_error(err, std::string("unknown command ") + argv[2]);
    if (arguments < command->min_arguments || arguments > command->max_arguments) {
        return usage_error(err, std::string("the command is ") + command->shape);
    }
    std::optional<int> cellid;
    std::optional<int> freq;
    if (command->name != std::string("list") && command->name != std::string("sql")) {
        cellid = parse_int(arg[0]);
        if (arguments > 1) freq = parse_int(arg[1]);
        if (!cellid || (arguments > 1 && !freq)) {
            return usage_error(err, "cell ids and frequencies are decimal 32-bit integers");
        }
    }
    if (set_db_path(file) != 0) {
        return usage_error(err, "the file name must be shorter than " +
                                    std::to_string(sizeof database_file) + " characters");
    }
    if (init_db() != 0) {
        err << "celldb: cannot open " << file << '\n';
        return 1;
    }

    row_sink = RowOutput{&out, 0};
    int status = run_command(command->name, file, arg, arguments, cellid, freq, out, err);
    row_sink.out = nullptr;
    close_db();
    return status;
}

}  // namespace ravelin
