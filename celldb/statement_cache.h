#pragma once
// Prepared statements kept for the life of one connection, for the fixed statements that
// insert_record runs on every call. Compiling a statement costs about as much as running it
// once the table's pages are cached, so reusing them keeps a refresh of an existing cell close
// to the cost of a bare UPDATE. Every cached statement takes its values as bound parameters.
#include <sqlite3.h>

#include <vector>

#include "sqlite_handles.h"

namespace ravelin {

// One use of a cached statement; resets it when the use ends, so that it holds no lock and no
// result between calls.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementUse() {
        if (statement_ != nullptr) sqlite3_reset(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    StatementUse(StatementUse&& other) noexcept : statement_(other.statement_) {
        other.statement_ = nullptr;
    }

    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_;
};

class StatementCache {
public:
    // The statement for `sql` on `db`, with no bindings; prepared on first use. `sql` must be a
    // string constant: its address is the key. When preparing fails the use is empty and
    // *result holds SQLite's result code.
    StatementUse use(sqlite3* db, const char* sql, int* result);

    // Finalizes every statement; must happen before the connection closes.
    void clear() { entries_.clear(); }

private:
    struct Entry {
        const char* sql;
        Statement statement;
    };
    std::vector<Entry> entries_;
};

}  // namespace ravelin
