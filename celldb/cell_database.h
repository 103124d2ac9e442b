#pragma once
// The module state of the library: the one connection (with the statements prepared on it), the
// path it was opened from and the record-exist flag, with the functions that open and close the
// connection. Single-threaded by contract: callers must not overlap their calls, so nothing here is
// locked.
#include <sqlite3.h>

#include "statement_cache.h"

namespace ravelin {

// The open connection, or null when the database is closed.
sqlite3* connection();

// A use of the connection's prepared statement for the constant `sql` (see StatementCache);
// empty, with SQLite's code in *result, when it cannot be prepared (no connection open).
StatementUse cached_statement(const char* sql, int* result);

// Opens the file named by database_file (creating it and the members table when it does not
// exist). A connection that is still open is closed first. Returns 0 or -1.
int open_database();

// Closes the open connection. Returns 0 when none was open, else sqlite3_close's result; when
// closing fails the connection stays open (and owned), so nothing leaks.
int close_database();

// Copies path into database_file. Returns 0, or -1 for null or 256 characters and longer.
int set_database_path(const char* path);

int record_exist_flag();
void store_record_exist_flag(int value);

}  // namespace ravelin
