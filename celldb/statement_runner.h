#pragma once
// Running statements on the open connection, with the one failure report every statement shares.
#include <sqlite3.h>

#include <array>
#include <initializer_list>

namespace ravelin {

using RowCallback = int (*)(void* context, int columns, char** texts, char** names);

// Runs sql with callback (may be null) and a null context. A result other than SQLITE_OK is
// logged with SQLite's error text. Returns SQLite's result code; with no connection open the
// statement fails as a misuse of the API.
int run_statement(const char* sql, RowCallback callback);

// Runs the connection's cached statement for the constant `sql` with `values` bound to its
// parameters ?1, ?2, ... in order, calling on_row (may be null) for each result row. A failure
// is logged as by run_statement when `report` is set. Returns SQLite's result code (SQLITE_OK
// when the statement ran to its end).
int run_cached(const char* sql, std::initializer_list<int> values, void (*on_row)() = nullptr,
               bool report = true);

// Logs a failed statement with SQLite's explanation of `result` on `db` (which may be null).
void log_statement_failure(sqlite3* db, int result);

// The statements that carry caller integers are formatted into a buffer of this size; their
// variable parts are decimal integers only, so the text always fits.
using StatementText = std::array<char, 1024>;
__attribute__((format(printf, 1, 2))) StatementText format_statement(const char* format, ...);

}  // namespace ravelin
