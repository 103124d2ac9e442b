#include "cell_records.h"

#include <cstring>

#include "cell_database.h"
#include "celldb_log.h"
#include "savepoint.h"
#include "sqlite_handles.h"

namespace ravelin {
namespace {

// The existence probe and the refresh; their values are bound so that the prepared statements can
// be kept and reused.
constexpr const char kProbe[] = "select * from members where cellid=?1 and freq=?2;";
constexpr const char kRefresh[] =
    "update members set use_date=datetime('now') where cellid=?1 and freq=?2;";
constexpr const char kInsert[] =
    "insert into members(cellid,freq,use_date,param) values(?1,?2,datetime('now'),?3);";
constexpr const char kNewestFirst[] = "select * from members order by use_date desc;";
// The trim binds the values it read back: a row written through execute_sql may hold any text
// in these columns, and that text must not become part of the statement. IS (rather than =)
// also matches a row whose value is NULL, so such a row can still be trimmed.
constexpr const char kDeletePair[] = "delete from members where cellid is ?1 and freq is ?2";

void mark_record_exists() {
    store_record_exist_flag(1);
}

// Returns whether the row went in; a failure is logged.
bool insert_cell(sqlite3* db, int cellid, int freq, const char* param) {
    sqlite3_stmt* prepared = nullptr;
    int result =
        db != nullptr ? sqlite3_prepare_v2(db, kInsert, -1, &prepared, nullptr) : SQLITE_MISUSE;
    Statement insert(prepared);
    if (result == SQLITE_OK) {
        sqlite3_bind_int(insert.get(), 1, cellid);
        sqlite3_bind_int(insert.get(), 2, freq);
        sqlite3_bind_text(insert.get(), 3, param, -1, SQLITE_STATIC);
        result = sqlite3_step(insert.get());
        if (result == SQLITE_DONE) return true;
    }
    log_statement_failure(db, result);
    return false;
}

// Index of the column called `name` in a result table's header row, or -1.
int column_index(char** table, int columns, const char* name) {
    for (int c = 0; c < columns; ++c) {
        if (table[c] != nullptr && std::strcmp(table[c], name) == 0) return c;
    }
    return -1;
}

// Returns whether the deletion ran; a failure is logged.
bool delete_pair(sqlite3* db, const char* cellid, const char* freq) {
    sqlite3_stmt* prepared = nullptr;
    int result = sqlite3_prepare_v2(db, kDeletePair, -1, &prepared, nullptr);
    Statement remove(prepared);
    if (result == SQLITE_OK) {
        sqlite3_bind_text(remove.get(), 1, cellid, -1, SQLITE_STATIC);
        sqlite3_bind_text(remove.get(), 2, freq, -1, SQLITE_STATIC);
        result = sqlite3_step(remove.get());
        if (result == SQLITE_DONE) return true;
    }
    log_statement_failure(db, result);
    return false;
}

// Deletes every row beyond the kCapacity with the latest use_date. Returns false when a statement
// of it failed (and was logged).
bool trim_to_capacity(sqlite3* db) {
    if (db == nullptr) return false;
    char** raw = nullptr;
    int rows = 0;
    int columns = 0;
    int result = sqlite3_get_table(db, kNewestFirst, &raw, &rows, &columns, nullptr);
    ResultTable table(raw);
    if (result != SQLITE_OK) {
        // Logged like any failed statement: SQLite may have rolled the whole unit back with it
        // (out of memory), and the insertion is then gone, which must not pass unsaid.
        log_statement_failure(db, result);
        return false;
    }
    if (!table || rows <= kCapacity) return true;

    log_debug("nRow:%d nCol:%d Database is full!\n", rows, columns);
    int cellid = column_index(table.get(), columns, "cellid");
    int freq = column_index(table.get(), columns, "freq");
    if (cellid < 0 || freq < 0) return true;
    // Row r (1-based) of the result starts at r * columns; row 0 is the header.
    bool trimmed = true;
    for (int row = kCapacity + 1; row <= rows; ++row) {
        char** values = table.get() + row * columns;
        trimmed = delete_pair(db, values[cellid], values[freq]) && trimmed;
    }
    return trimmed;
}

}  // namespace

void execute_caller_sql(const char* sql, RowCallback callback) {
    store_record_exist_flag(0);
    run_statement(sql, callback);
}

void record_cell_use(int cellid, int freq, const char* param) {
    sqlite3* db = connection();
    Savepoint unit(db);

    store_record_exist_flag(0);
    // A probe that failed (and logged it) leaves unknown whether the cell is there: inserting it
    // could give the pair a second row, so the call ends here and the unit is rolled back.
    if (run_cached(kProbe, {cellid, freq}, mark_record_exists) != SQLITE_OK) return;
    if (record_exist_flag() != 0) {
        run_cached(kRefresh, {cellid, freq});
    } else if (!insert_cell(db, cellid, freq, param) || !trim_to_capacity(db)) {
        // A new cell goes in together with the trim that keeps the table at its capacity, or not
        // at all: the unit is rolled back rather than committed with a 41st row.
        return;
    }
    unit.commit();
}

void delete_cell(int cellid, int freq) {
    StatementText sql =
        format_statement("delete from members where cellid=%d and freq=%d;", cellid, freq);
    log_debug("%s command:%s\n", "delete_record", sql.data());
    run_statement(sql.data(), nullptr);
}

void search_cell(int cellid, RowCallback callback) {
    StatementText sql = format_statement("select * from members where cellid=%d;", cellid);
    log_debug("%s command:%s\n", "search_record", sql.data());
    execute_caller_sql(sql.data(), callback);
}

void list_cells(RowCallback callback) {
    execute_caller_sql("select * from members", callback);
}

}  // namespace ravelin
