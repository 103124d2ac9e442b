#pragma once
// Owners for the SQLite objects this library creates. Each deleter accepts null, so an empty
// owner is always safe to destroy.
#include <sqlite3.h>

#include <memory>

namespace ravelin {

struct ConnectionCloser {
    // close_v2 releases the connection even if a statement were still open, so that an owner
    // that goes away never leaks it; close_db itself uses sqlite3_close for its result code.
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Texts that SQLite allocated for us (error messages).
struct SqliteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

// A result table of sqlite3_get_table.
struct TableFree {
    void operator()(char** table) const { sqlite3_free_table(table); }
};
using ResultTable = std::unique_ptr<char*, TableFree>;

}  // namespace ravelin
