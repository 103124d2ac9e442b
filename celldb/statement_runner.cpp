/*
 * Runs SQL on the open connection in two ways, as text through sqlite3_exec or as a cached
 * prepared statement stepped to its end, and words failures of both in one log line. A separate
 * formatter builds statement text in a fixed buffer.
 */
#include "statement_runner.h"

#include <cstdarg>
#include <cstdio>

#include "cell_database.h"
#include "celldb_log.h"
#include "sqlite_handles.h"

namespace ravelin {
namespace {

void log_failure_text(const char* text) {
    log_debug("Execute sql error, error_msg:%s\n", text);
}

}  // namespace

int run_statement(const char* sql, RowCallback callback) {
    sqlite3* db = connection();
    if (db == nullptr) {
        log_failure_text(sqlite3_errstr(SQLITE_MISUSE));
        return SQLITE_MISUSE;
    }
    char* message = nullptr;
    int result = sqlite3_exec(db, sql, callback, nullptr, &message);
    // Owned at once, so that it is freed on either path; it can be null even after a failure,
    // hence the fallback below.
    SqliteText owned(message);
    if (result != SQLITE_OK) {
        log_failure_text(owned ? owned.get() : sqlite3_errstr(result));
    }
    return result;
}

int run_cached(const char* sql, std::initializer_list<int> values, void (*on_row)(), bool report) {
    int result = SQLITE_OK;
    // When preparing fails the use is empty: the loop is skipped and result still holds the code
    // to report.
    StatementUse statement = cached_statement(sql, &result);
    if (statement) {
        int index = 1;
        for (int value : values) sqlite3_bind_int(statement.get(), index++, value);
        while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
            if (on_row != nullptr) on_row();
        }
        if (result == SQLITE_DONE) return SQLITE_OK;
    }
    if (report) log_statement_failure(connection(), result);
    return result;
}

void log_statement_failure(sqlite3* db, int result) {
    log_failure_text(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result));
}

StatementText format_statement(const char* format, ...) {
    StatementText text{};
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters would be cut, but still terminated.
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return text;
}

}  // namespace ravelin
