// Every call of the library with each of its allocations (its own and SQLite's) failing in turn
// (alloc_failure.h). At every N: the call returns what it states, a statement that failed is
// logged as a failed statement, the file holds either what it held before the call or what the
// call makes of it (never a part of a change, never a lost row), and PRAGMA integrity_check says
// "ok".
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "celldb_test_fixture.h"

namespace ravelin::testing {
namespace {

using addons::testing::alloc_failure_leaks_found;
using addons::testing::sweep_alloc_failures;
using addons::testing::UncountedAllocations;

// Rows a row callback received; recording them is the test's own work, never counted.
Rows& delivered() {
    static Rows rows;
    return rows;
}
int record_row(void*, int columns, char** texts, char**) {
    UncountedAllocations the_tests_own;
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) row.emplace_back(texts[c] == nullptr ? "NULL" : texts[c]);
    delivered().push_back(std::move(row));
    return 0;
}

constexpr const char kAllRows[] = "select cellid,freq,use_date,param from members order by cellid";

class CellDatabaseAllocation : public CellDatabaseTest {
protected:
    void SetUp() override {
        CellDatabaseTest::SetUp();
        template_ = dir_ / "template.db";
    }
    void TearDown() override {
        CellDatabaseTest::TearDown();
        EXPECT_FALSE(alloc_failure_leaks_found());
    }

    // The template every run starts from: `cells` seeded cells.
    void make_template(int cells) {
        open();
        if (cells > 0) seed_cells(cells);
        close_db();
        std::filesystem::copy_file(file_, template_,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The database as the template has it, opened by the library; nothing logged yet.
    void restore() {
        close_db();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::remove(file_.string() + suffix);
        }
        std::filesystem::copy_file(template_, file_);
        open();
        delivered().clear();
    }
    // The rows, with a use_date the library set (the seeded ones are of 2020) as "now": runs are
    // compared across seconds.
    Rows rows() const {
        Rows all = query(kAllRows);
        for (auto& row : all) {
            if (row.size() > 2 && row[2].rfind("2020-", 0) != 0) row[2] = "now";
        }
        return all;
    }
    bool intact() const { return query("pragma integrity_check") == Rows{{"ok"}}; }
    bool statement_failure_logged() const {
        for (const auto& record : log_.records()) {
            if (record.text.rfind("Execute sql error, error_msg:", 0) == 0) return true;
        }
        return false;
    }

    // Sweeps `call` over a database restored from the template before each run: the clean run's
    // result and rows are the ones to get; a run that hit its failure returns the same (when
    // `same_result`), and leaves the rows as they were before or as the clean run left them,
    // with a logged statement failure when nothing changed though the clean run changes rows.
    // `also(hit)` checks more, before the next restore.
    void sweep_call(const std::function<int()>& call, bool same_result = true,
                    const std::function<void(bool hit)>& also = nullptr) {
        restore();
        const Rows before = rows();
        const int clean_result = call();
        const Rows after = rows();
        const Rows clean_delivered = delivered();
        restore();
        int result = 0;
        const std::size_t highest = sweep_alloc_failures(
            [&](std::size_t) { result = call(); },
            [&](std::size_t n, bool hit) {
                SCOPED_TRACE("N = " + std::to_string(n));
                const Rows now = rows();
                if (same_result || !hit) {
                    EXPECT_EQ(result, clean_result);
                }
                if (!hit) {
                    EXPECT_EQ(now, after);
                    EXPECT_EQ(delivered(), clean_delivered);
                } else {
                    EXPECT_TRUE(now == before || now == after) << now.size() << " rows";
                    if (now == before && before != after) {
                        EXPECT_TRUE(statement_failure_logged()) << "log: " << log_.dump();
                    }
                    if (delivered() != clean_delivered) {
                        EXPECT_TRUE(statement_failure_logged()) << log_.dump();
                    }
                }
                EXPECT_TRUE(intact());
                if (also) also(hit);
                restore();
            });
        EXPECT_GE(highest, 1u);
        std::printf("%zu allocations\n", highest - 1);
    }

    // Sweeps init_db: 0 from every run without a failure, and ERROR logged when it gave -1;
    // AFTER follows the checks of each run.
    void sweep_init_db(const char* file, const std::string& error,
                       const std::function<void()>& after) {
        int result = 1;
        const std::size_t highest = sweep_alloc_failures(
            [&](std::size_t) { result = init_db(); },
            [&](std::size_t n, bool hit) {
                SCOPED_TRACE("N = " + std::to_string(n));
                if (!hit) {
                    EXPECT_EQ(result, 0);
                }
                if (result == -1) {
                    EXPECT_TRUE(log_.contains(debug_line(error))) << log_.dump();
                }
                after();
            });
        EXPECT_GT(highest, 1u);
        std::printf("init_db, %s: %zu allocations\n", file, highest - 1);
    }

    std::filesystem::path template_;
};

TEST_F(CellDatabaseAllocation, InitDbOnANewFile) {
    sweep_init_db("new file", "create db error! ret:-1\n", [&] {
        // Whatever happened, the next opening gives a database that takes a cell.
        close_db();
        log_.clear();
        ASSERT_EQ(init_db(), 0);
        insert_record(7, 8, "next");
        EXPECT_EQ(query("select cellid,freq,param from members"), (Rows{{"7", "8", "next"}}))
            << log_.dump();
        close_db();
        std::filesystem::remove(file_);
        log_.clear();
    });
}

TEST_F(CellDatabaseAllocation, InitDbOnAnExistingFile) {
    make_template(3);
    sweep_init_db("existing file", "open db error! ret:-1\n", [&] {
        close_db();
        EXPECT_EQ(rows().size(), 3u);
        log_.clear();
    });
}

TEST_F(CellDatabaseAllocation, InsertRecordOfANewCell) {
    make_template(10);
    sweep_call([] { return insert_record(500, 600, "it's new"); });
}

TEST_F(CellDatabaseAllocation, InsertRecordOfAKnownCell) {
    make_template(10);
    sweep_call([] { return insert_record(3, 103, "not stored"); });
}

TEST_F(CellDatabaseAllocation, InsertRecordOfTheFortyFirstCell) {
    make_template(40);
    sweep_call([] { return insert_record(500, 600, "41st"); });
}

TEST_F(CellDatabaseAllocation, DeleteRecord) {
    make_template(10);
    sweep_call([] { return delete_record(4, 104); });
}

TEST_F(CellDatabaseAllocation, SearchRecord) {
    make_template(10);
    sweep_call([] { return search_record(4, record_row); });
}

TEST_F(CellDatabaseAllocation, ListAllRecords) {
    make_template(10);
    sweep_call([] { return list_all_records(record_row); });
}

TEST_F(CellDatabaseAllocation, ExecuteSql) {
    make_template(10);
    sweep_call([] {
        return execute_sql(
            "update members set param='changed' where cellid<5; select * from "
            "members where cellid<3",
            record_row);
    });
}

TEST_F(CellDatabaseAllocation, UserGetTable) {
    make_template(10);
    char** table = nullptr;
    int rows = -1, columns = -1;
    std::vector<std::string> texts;
    auto take = [&] {
        UncountedAllocations the_tests_own;
        texts.clear();
        for (int i = 0; table != nullptr && i < (rows + 1) * columns; ++i) {
            texts.emplace_back(table[i] == nullptr ? "NULL" : table[i]);
        }
        sqlite3_free_table(table);
        table = nullptr;
    };
    int result = SQLITE_OK;
    sweep_call(
        [&] {
            result = user_get_table("select cellid,param from members where cellid<4", &table,
                                    &rows, &columns, nullptr);
            take();
            return 0;
        },
        true,
        [&](bool hit) {
            if (!hit || result == SQLITE_OK) {
                EXPECT_EQ(result, SQLITE_OK);
                EXPECT_EQ(rows, 3);
                EXPECT_EQ(texts.size(), 8u);  // the header and three rows of two columns
            } else {
                EXPECT_EQ(result, SQLITE_NOMEM);
                EXPECT_TRUE(texts.empty());
            }
        });
}

// The path and the record-exist flag are plain module state: nothing to allocate, nothing to fail.
TEST_F(CellDatabaseAllocation, SetDbPathAndTheRecordExistFlag) {
    const std::string other = (dir_ / "other.db").string();
    int set = 1, flag = -1;
    const std::size_t highest = sweep_alloc_failures(
        [&](std::size_t) {
            set = set_db_path(other.c_str());
            set_record_exist_flag(1);
            flag = record_exist();
        },
        [&](std::size_t, bool hit) {
            EXPECT_FALSE(hit);
            EXPECT_EQ(set, 0);
            EXPECT_EQ(flag, 1);
        });
    EXPECT_EQ(highest, 1u);
    EXPECT_STREQ(database_file, other.c_str());
}

TEST_F(CellDatabaseAllocation, CloseDb) {
    make_template(3);
    sweep_call([] { return close_db(); }, true, [&](bool) { EXPECT_EQ(rows().size(), 3u); });
}

}  // namespace
}  // namespace ravelin::testing
