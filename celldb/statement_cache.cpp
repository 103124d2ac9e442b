/*
 * Looks up a prepared statement by the address of its SQL text and compiles it on the first
 * request, keeping it for later uses.
 */
#include "statement_cache.h"

#include <new>

namespace ravelin {

StatementUse StatementCache::use(sqlite3* db, const char* sql, int* result) {
    *result = SQLITE_OK;
    for (Entry& entry : entries_) {
        if (entry.sql == sql) {
            // Bindings survive a reset, so the values of the previous use are cleared here.
            sqlite3_clear_bindings(entry.statement.get());
            return StatementUse(entry.statement.get());
        }
    }
    if (db == nullptr) {
        *result = SQLITE_MISUSE;
        return StatementUse(nullptr);
    }
    sqlite3_stmt* prepared = nullptr;
    *result = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    Statement statement(prepared);
    if (*result != SQLITE_OK) return StatementUse(nullptr);
    try {
        entries_.push_back(Entry{sql, std::move(statement)});
    } catch (const std::bad_alloc&) {
        *result = SQLITE_NOMEM;  // reported like any failed statement, not thrown past the C edge
        return StatementUse(nullptr);
    }
    // Growing the vector moves only the owners; statement handles already given out stay valid.
    return StatementUse(entries_.back().statement.get());
}

}  // namespace ravelin
