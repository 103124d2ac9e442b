// The cell database when the machine fails it: a full disk, a write or a sync that fails, a
// database another connection holds locked, a file the process may only read, a file cut short
// or that is no database at all. Whatever fails, no row committed before is lost or changed, the
// file stays sound, the failure is logged as every failed statement is, and the call after the
// fault has cleared works.
#include <errno.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "celldb_test_fixture.h"
#include "celldb_test_io_faults.h"

namespace ravelin::testing {
namespace {

using ::testing::ElementsAre;

// The highest write or sync a sweep tries before it declares the insertion endless.
constexpr int kSweepLimit = 200;

class CellDatabaseIoTest : public CellDatabaseTest {
protected:
    void SetUp() override {
        CellDatabaseTest::SetUp();
        faults_ = std::make_unique<SqliteIoFaults>(dir_);
    }
    void TearDown() override {
        faults_.reset();
        CellDatabaseTest::TearDown();
    }

    // A fresh database holding the 40 seeded cells, open in the library.
    void fresh_full_database() {
        close_db();
        for (const char* suffix : {"", "-journal"}) {
            std::filesystem::remove(file_.string() + suffix);
        }
        open();
        seed_cells(40);
        log_.clear();
    }

    // What the file holds, read on a connection that may write, so that a journal left behind
    // by a failed commit is rolled back first, as any next user of the file would.
    Rows rows_on_disk() { return query_writable("select * from members order by cellid"); }
    std::string integrity() {
        Rows rows = query_writable("pragma integrity_check");
        return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "?";
    }
    Rows query_writable(const std::string& sql) {
        Rows rows;
        sqlite3* raw = nullptr;
        int opened = sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
        EXPECT_EQ(opened, SQLITE_OK);
        if (opened != SQLITE_OK) return rows;
        char** table = nullptr;
        int count = 0;
        int columns = 0;
        char* error = nullptr;
        int result = sqlite3_get_table(db.get(), sql.c_str(), &table, &count, &columns, &error);
        EXPECT_EQ(result, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        for (int r = 1; r <= count; ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < columns; ++c) {
                const char* text = table[r * columns + c];
                row.emplace_back(text ? text : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_free_table(table);
        return rows;
    }

    // A line that a call logs whatever happens: the trim's for a 41st cell, a deletion's
    // statement.
    static bool expected_line(const addons::testing::LogRecord& record) {
        return record == debug_line("nRow:41 nCol:4 Database is full!\n") ||
               record.text.rfind("delete_record command:", 0) == 0;
    }

    // Every line logged is the failure of a statement with `error` (besides the expected
    // lines), and there is one.
    void expect_only_failures(const std::string& error, const std::string& context) {
        int failures = 0;
        for (const auto& record : log_.records()) {
            if (expected_line(record)) continue;
            EXPECT_EQ(record, statement_failure(error)) << context << "\n" << log_.dump();
            ++failures;
        }
        EXPECT_GT(failures, 0) << context << "\n" << log_.dump();
    }

    // The next insertion works: no failure, the cell is on disk.
    void expect_next_insertion_works(int cellid, const std::string& context) {
        log_.clear();
        EXPECT_EQ(insert_record(cellid, 7, "after"), 0);
        for (const auto& record : log_.records()) {
            EXPECT_NE(record.text.rfind("Execute sql error", 0), 0u) << context << "\n"
                                                                     << log_.dump();
        }
        EXPECT_THAT(
            query_writable("select param from members where cellid=" + std::to_string(cellid)),
            ElementsAre(ElementsAre("after")))
            << context;
    }

    std::unique_ptr<SqliteIoFaults> faults_;
};

struct WriteFault {
    const char* name;
    bool on_sync;  // the sync fails rather than a write
    int error;
    bool persistent;
    const char* message;  // SQLite's text for the failure, as logged
};

const WriteFault kWriteFaults[] = {
    {"a full disk", false, ENOSPC, true, "database or disk is full"},
    {"EIO on one write", false, EIO, false, "disk I/O error"},
    {"EIO on every write", false, EIO, true, "disk I/O error"},
    {"EIO on fsync", true, EIO, false, "disk I/O error"},
};

// An insertion that trims (the 41st cell), a refresh of a cell already there and a deletion, each
// with the fault at its first, second, ... write or sync until the call gets through without
// meeting it.
TEST_F(CellDatabaseIoTest, AFailedWriteOrSyncLosesNothingCommittedAndTheNextCallWorks) {
    struct Call {
        const char* name;
        std::function<void()> make;
        const char* done;  // a query that gives "1" once the call's change is on disk
    };
    const Call calls[] = {
        {"a new cell (with its trim)", [] { EXPECT_EQ(insert_record(500, 5, "new"), 0); },
         "select (select count(*) from members where cellid = 500) = 1 and (select count(*) "
         "from members where cellid = 1) = 0 and (select count(*) from members) = 40"},
        {"a refresh", [] { EXPECT_EQ(insert_record(3, 103, "new"), 0); },
         "select use_date != '2020-01-01 00:03:00' from members where cellid = 3"},
        {"a deletion", [] { EXPECT_EQ(delete_record(3, 103), 0); },
         "select count(*) = 0 from members where cellid = 3"},
    };
    for (const auto& fault : kWriteFaults) {
        for (const auto& call : calls) {
            int reached = 0;
            for (int nth = 1; nth <= kSweepLimit; ++nth) {
                std::string context = std::string(fault.name) + ", " + call.name + ", at " +
                                      (fault.on_sync ? "sync " : "write ") + std::to_string(nth);
                fresh_full_database();
                Rows before = rows_on_disk();
                if (fault.on_sync) {
                    faults_->fail_sync(nth, fault.error);
                } else {
                    faults_->fail_write(nth, fault.error, fault.persistent);
                }
                call.make();
                bool hit = faults_->clear();
                if (!hit) {
                    reached = nth;
                    for (const auto& record : log_.records()) {
                        EXPECT_TRUE(expected_line(record)) << context << "\n" << log_.dump();
                    }
                    EXPECT_EQ(query_writable(call.done), Rows{{"1"}}) << context;
                    break;
                }
                expect_only_failures(fault.message, context);
                EXPECT_EQ(rows_on_disk(), before) << context;
                EXPECT_EQ(integrity(), "ok") << context;
                expect_next_insertion_works(900, context);
                EXPECT_EQ(integrity(), "ok") << context;
                if (::testing::Test::HasFailure()) return;
            }
            std::printf("%s, %s: got through at %s %d\n", fault.name, call.name,
                        fault.on_sync ? "sync" : "write", reached);
            EXPECT_GT(reached, 1) << fault.name << ", " << call.name
                                  << ": the sweep never got past the fault";
        }
    }
}

TEST_F(CellDatabaseIoTest, ATableCreationThatFailedIsMadeAgainAtTheNextOpening) {
    struct Fault {
        const char* name;
        bool on_sync;
        int error;
        const char* message;
    };
    const Fault faults[] = {{"a full disk", false, ENOSPC, "database or disk is full"},
                            {"EIO on fsync", true, EIO, "disk I/O error"}};
    const auto missing = debug_line("not exist this file!\nI will create this file!\n");
    for (const auto& fault : faults) {
        ASSERT_EQ(close_db(), SQLITE_OK);
        std::filesystem::remove(file_);
        log_.clear();
        if (fault.on_sync) {
            faults_->fail_sync(1, fault.error);
        } else {
            faults_->fail_write(1, fault.error, true);
        }
        // The opening succeeds as stated; the statements on it find no table.
        EXPECT_EQ(init_db(), 0) << fault.name;
        EXPECT_TRUE(faults_->clear()) << fault.name;
        EXPECT_THAT(log_.records(), ElementsAre(missing, statement_failure(fault.message)))
            << fault.name;
        log_.clear();
        EXPECT_EQ(insert_record(1, 101, "x"), 0);
        EXPECT_TRUE(log_.contains(statement_failure("no such table: members"))) << log_.dump();
        ASSERT_EQ(close_db(), SQLITE_OK);

        // The fault has cleared: the next opening finds the file still empty and gives it its
        // table, as to a new file.
        log_.clear();
        EXPECT_EQ(init_db(), 0) << fault.name;
        EXPECT_THAT(log_.records(), ::testing::IsEmpty()) << fault.name;
        expect_next_insertion_works(900, fault.name);
        EXPECT_EQ(integrity(), "ok");
    }
}

TEST_F(CellDatabaseIoTest, ADatabaseLockedByAnotherConnectionRefusesTheCallUntilReleased) {
    struct Lock {
        const char* begin;
        const char* what;
    };
    const Lock locks[] = {{"begin immediate;", "a writer"},
                          {"begin exclusive;", "an exclusive holder"}};
    for (const auto& lock : locks) {
        fresh_full_database();
        Rows before = rows_on_disk();
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
        ASSERT_EQ(sqlite3_exec(other.get(), lock.begin, nullptr, nullptr, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other.get(), "delete from members where cellid=1;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);

        EXPECT_EQ(insert_record(500, 5, "new"), 0);
        expect_only_failures("database is locked", lock.what);
        EXPECT_EQ(record_exist(), 0) << lock.what;

        // The other connection gives up its change: the file is as it was.
        ASSERT_EQ(sqlite3_exec(other.get(), "rollback;", nullptr, nullptr, nullptr), SQLITE_OK);
        other.reset();
        EXPECT_EQ(rows_on_disk(), before) << lock.what;
        EXPECT_EQ(integrity(), "ok") << lock.what;
        expect_next_insertion_works(900, lock.what);
    }
}

TEST_F(CellDatabaseIoTest, AFileThatMayOnlyBeReadRefusesChangesAndKeepsItsRows) {
    fresh_full_database();
    Rows before = rows_on_disk();
    ASSERT_EQ(close_db(), SQLITE_OK);
    // As for a process without write permission (the tests may run as root, who has it anyway).
    faults_->refuse_writable_open();
    ASSERT_EQ(init_db(), 0) << log_.dump();
    log_.clear();
    EXPECT_EQ(insert_record(500, 5, "new"), 0);
    expect_only_failures("attempt to write a readonly database", "insertion");
    log_.clear();
    EXPECT_EQ(delete_record(1, 101), 0);
    EXPECT_TRUE(log_.contains(statement_failure("attempt to write a readonly database")))
        << log_.dump();
    // Reading still works.
    log_.clear();
    EXPECT_EQ(search_record(1, nullptr), 0);
    EXPECT_THAT(
        log_.records(),
        ElementsAre(debug_line("search_record command:select * from members where cellid=1;\n")));
    faults_->clear();
    ASSERT_EQ(close_db(), SQLITE_OK);
    EXPECT_EQ(rows_on_disk(), before);

    ASSERT_EQ(init_db(), 0);
    expect_next_insertion_works(900, "reopened writable");
}

TEST_F(CellDatabaseIoTest, AFileCutShortOrNoDatabaseFailsEveryStatementUntilReplaced) {
    // A database of several pages, the members table last, so that cutting the file takes it.
    fresh_full_database();
    execute_sql(
        "create table filler(x); with recursive n(i) as (select 1 union all select i+1 "
        "from n where i<20) insert into filler select randomblob(3000) from n;"
        "create table late(cellid,freq); insert into late select cellid, freq from members;"
        "drop table members; create table members(cellid INTEGER,freq INTEGER,"
        "use_date DATE,param TEXT); insert into members select cellid, freq, "
        "'2020-01-01 00:00:00', 'kept' from late;",
        nullptr);
    ASSERT_TRUE(log_.records().empty()) << log_.dump();
    ASSERT_EQ(close_db(), SQLITE_OK);
    std::string good = dir_ / "good.db";
    std::filesystem::copy_file(file_, good);
    auto size = std::filesystem::file_size(file_);

    struct Damage {
        const char* name;
        std::function<void()> apply;
        const char* error;
    };
    const Damage damages[] = {
        {"cut to half", [&] { std::filesystem::resize_file(file_, size / 2); },
         "database disk image is malformed"},
        {"no database",
         [&] {
             std::ofstream out(file_, std::ios::trunc);
             out << std::string(8192, 'x');
         },
         "file is not a database"},
    };
    for (const auto& damage : damages) {
        damage.apply();
        log_.clear();
        ASSERT_EQ(init_db(), 0) << damage.name;  // opened without a look at its tables
        EXPECT_EQ(insert_record(500, 5, "new"), 0);
        EXPECT_TRUE(log_.contains(statement_failure(damage.error))) << damage.name << log_.dump();
        for (const auto& record : log_.records()) {
            EXPECT_EQ(record.text.rfind("Execute sql error", 0), 0u) << damage.name;
        }
        log_.clear();
        EXPECT_EQ(list_all_records(nullptr), 0);
        EXPECT_THAT(log_.records(), ElementsAre(statement_failure(damage.error))) << damage.name;
        EXPECT_EQ(close_db(), SQLITE_OK) << damage.name;

        // The sound file back in its place: the library works with it again.
        std::filesystem::copy_file(good, file_, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(init_db(), 0);
        expect_next_insertion_works(900, damage.name);
        EXPECT_EQ(integrity(), "ok");
        ASSERT_EQ(close_db(), SQLITE_OK);
        std::filesystem::copy_file(good, file_, std::filesystem::copy_options::overwrite_existing);
    }
}

}  // namespace
}  // namespace ravelin::testing
