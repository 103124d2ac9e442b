#include "celldb_test_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <system_error>

namespace ravelin::testing {

void CellDatabaseTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "celldb-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "cells.db";
    ASSERT_EQ(set_db_path(file_.c_str()), 0);
}

void CellDatabaseTest::TearDown() {
    close_db();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void CellDatabaseTest::open() {
    ASSERT_EQ(init_db(), 0) << log_.dump();
    log_.clear();
}

void CellDatabaseTest::seed_cells(int count) {
    std::string sql =
        "with recursive n(i) as (select 1 union all select i+1 from n where i<" +
        std::to_string(count) +
        ") insert into members select i, 100+i, datetime('2020-01-01 00:00:00', '+'||i||' "
        "minutes'), 'seed'||i from n;";
    log_.clear();
    execute_sql(sql.c_str(), nullptr);
    ASSERT_TRUE(log_.records().empty()) << log_.dump();
}

Rows CellDatabaseTest::query(const std::string& sql) const {
    return query(file_, sql);
}

Rows CellDatabaseTest::query(const std::filesystem::path& file, const std::string& sql) const {
    Rows rows;
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    EXPECT_EQ(opened, SQLITE_OK) << file;
    if (opened != SQLITE_OK) return rows;
    sqlite3_stmt* prepared = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &prepared, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(prepared, sqlite3_finalize);
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(statement.get()); ++c) {
            const unsigned char* text = sqlite3_column_text(statement.get(), c);
            row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int CellDatabaseTest::descriptors_open_on(const std::filesystem::path& file) {
    int count = 0;
    std::error_code error;
    std::filesystem::path wanted = std::filesystem::canonical(file, error);
    if (error) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == wanted) ++count;
    }
    return count;
}

}  // namespace ravelin::testing
