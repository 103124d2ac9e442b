// Recording cells: one row per cell, refreshes on a hit, the trim to the 40 latest, and the
// deletion and lookup of cells.
#include <sqlite3.h>

#include <climits>
#include <memory>
#include <string>

#include "celldb_test_fixture.h"

namespace ravelin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const addons::testing::LogRecord kFullLine41 = debug_line("nRow:41 nCol:4 Database is full!\n");

// Gives each test an open database. The base SetUp has to run first, because it makes the
// directory and sets the path that open() then uses.
class InsertRecord : public CellDatabaseTest {
protected:
    void SetUp() override {
        CellDatabaseTest::SetUp();
        open();
    }
    // The pairs in the table, oldest first.
    Rows cells() const { return query("select cellid, freq from members order by use_date"); }
};

TEST_F(InsertRecord, StoresANewCellWithTheCurrentDate) {
    insert_record(12, 345, "param");
    EXPECT_EQ(record_exist(), 0);
    // The last two columns check the date: it lies within a minute of now, and datetime() returns
    // it unchanged, so it has the text form whose alphabetical order is also time order. The
    // trim's `order by use_date` depends on that.
    Rows rows = query(
        "select cellid, freq, param, typeof(use_date), "
        "abs(strftime('%s','now') - strftime('%s', use_date)) < 60, "
        "use_date = datetime(use_date) from members");
    EXPECT_THAT(rows, ElementsAre(ElementsAre("12", "345", "param", "text", "1", "1")));
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InsertRecord, OnAHitKeepsTheFirstParamAndRefreshesTheDate) {
    insert_record(1, 2, "first");
    EXPECT_EQ(record_exist(), 0);
    // Age the row so that the refresh shows.
    execute_sql("update members set use_date='2001-01-01 00:00:00'", nullptr);

    // A hit runs the refresh alone, which sets use_date and leaves param as it is, so "second" is
    // not stored.
    insert_record(1, 2, "second");
    EXPECT_EQ(record_exist(), 1);
    EXPECT_THAT(query("select param, use_date > '2001-01-01 00:00:00' from members"),
                ElementsAre(ElementsAre("first", "1")));
}

TEST_F(InsertRecord, TellsCellsApartByCellIdAndFrequency) {
    insert_record(1, 2, "a");
    insert_record(1, 3, "b");
    insert_record(2, 2, "c");
    EXPECT_EQ(record_exist(), 0);
    EXPECT_THAT(query("select count(*) from members"), ElementsAre(ElementsAre("3")));
}

TEST_F(InsertRecord, StoresExtremeIntegersAndParamsUnchanged) {
    const std::string tricky[] = {"it's", "'); drop table members; --", "", "%s %d %n",
                                  "caf\xc3\xa9"};
    int cell = INT_MIN;
    // Each param gets a cellid of its own, INT_MIN to INT_MIN+4, so no call is a hit that would
    // drop its param.
    for (const std::string& param : tricky) insert_record(cell++, INT_MAX, param.c_str());
    // Binding a null pointer as text stores SQL NULL, which stays distinct from the empty string
    // stored above.
    insert_record(INT_MAX, INT_MIN, nullptr);

    Rows rows = query("select cellid, freq, param from members order by rowid");
    ASSERT_THAT(rows, SizeIs(6)) << log_.dump();
    for (std::size_t i = 0; i < 5; ++i) {
        // Both operands are widened to a signed type, since adding the unsigned i to an int would
        // wrap to a huge positive number.
        EXPECT_EQ(rows[i][0],
                  std::to_string(static_cast<long long>(INT_MIN) + static_cast<long long>(i)));
        EXPECT_EQ(rows[i][1], std::to_string(INT_MAX));
        EXPECT_EQ(rows[i][2], tricky[i]);
    }
    EXPECT_THAT(rows[5], ElementsAre(std::to_string(INT_MAX), std::to_string(INT_MIN), "NULL"));
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InsertRecord, The41stCellSaysTheTableIsFullAndRemovesTheOldestRow) {
    seed_cells(40);
    // The seeded dates lie in 2020, so the new row is the newest, and cell 1 with freq 101 lands
    // in row 41 of the newest-first result, the one row past the capacity.
    insert_record(999, 9, "new");

    EXPECT_THAT(log_.records(), ElementsAre(kFullLine41));
    Rows rows = cells();
    ASSERT_THAT(rows, SizeIs(40));
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"2", "102"}));  // cell 1 is gone
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"999", "9"}));
}

TEST_F(InsertRecord, TrimsEveryRowBeyondTheLatest40) {
    seed_cells(45);  // more than the table holds, written around the library
    insert_record(999, 9, "new");

    EXPECT_THAT(log_.records(), ElementsAre(debug_line("nRow:46 nCol:4 Database is full!\n")));
    Rows rows = cells();
    ASSERT_THAT(rows, SizeIs(40));
    EXPECT_EQ(rows.front(), (std::vector<std::string>{"7", "107"}));  // cells 1 to 6 are gone
}

// The two tied rows take places 40 and 41 in an order SQLite does not specify, and only place 41
// is deleted. The test therefore counts how many of the pair remain, not which one.
TEST_F(InsertRecord, RemovesOnlyOneOfTwoOldestRowsOfTheSameSecond) {
    seed_cells(40);
    execute_sql("update members set use_date='2019-01-01 00:00:00' where cellid in (1, 2);",
                nullptr);
    log_.clear();
    insert_record(999, 9, "new");

    EXPECT_THAT(log_.records(), ElementsAre(kFullLine41));
    EXPECT_THAT(query("select count(*), sum(cellid in (1, 2)) from members"),
                ElementsAre(ElementsAre("40", "1")));
}

// 39 + 1 is exactly the capacity, and the trim returns at `rows <= kCapacity` before it logs.
TEST_F(InsertRecord, DoesNotTrimUpTo40Rows) {
    seed_cells(39);
    insert_record(999, 9, "new");
    EXPECT_THAT(log_.records(), IsEmpty());
    EXPECT_THAT(cells(), SizeIs(40));
}

// Only the insertion branch trims. The refresh adds no row, so a table that is already too large
// stays at 45.
TEST_F(InsertRecord, NeverTrimsWhenItRefreshesACell) {
    seed_cells(45);
    insert_record(1, 101, "again");
    EXPECT_EQ(record_exist(), 1);
    EXPECT_THAT(log_.records(), IsEmpty());
    Rows rows = cells();
    ASSERT_THAT(rows, SizeIs(45));
    EXPECT_EQ(rows.back(), (std::vector<std::string>{"1", "101"}));  // now the latest
}

// Rows written through execute_sql can hold anything in the integer columns. The trim must remove
// exactly the oldest row, whatever its values, and nothing else.
struct OddRow {
    const char* name;
    // Both values are spliced into the insert as they stand, so a text value has to bring its own
    // SQL quotes.
    const char* cellid;  // SQL expressions
    const char* freq;
};

class TrimOfAnOddOldestRow : public InsertRecord, public ::testing::WithParamInterface<OddRow> {};

// 39 seeded rows, the odd one and the new one make 41. The odd row's 1999 date is older than the
// seeds of 2020, which puts it in row 41. A count of 40 with no 'odd' left shows that this row
// went and no other.
TEST_P(TrimOfAnOddOldestRow, RemovesThatRowOnly) {
    seed_cells(39);
    std::string oldest = std::string("insert into members values(") + GetParam().cellid + "," +
                         GetParam().freq + ",'1999-01-01 00:00:00','odd')";
    execute_sql(oldest.c_str(), nullptr);
    log_.clear();

    insert_record(999, 9, "new");
    EXPECT_THAT(log_.records(), ElementsAre(kFullLine41));
    EXPECT_THAT(query("select count(*), sum(param = 'odd') from members"),
                ElementsAre(ElementsAre("40", "0")));
}

// The trim reads each value back as text and binds that text. For Real, "2.25" is bound and the
// column's numeric affinity turns it back into a number for the comparison. For Null, the result
// table holds a null pointer, which binds as NULL and is matched by IS.
INSTANTIATE_TEST_SUITE_P(
    Values, TrimOfAnOddOldestRow,
    ::testing::Values(
        // Formatted into the delete, these would have matched every row of the table.
        OddRow{"TextThatReadsAsACondition", "'0 or 1=1'", "'0 or 1=1'"},
        OddRow{"TextWithAQuote", "'it''s'", "'x'"}, OddRow{"Null", "NULL", "NULL"},
        OddRow{"Real", "1.5", "2.25"}, OddRow{"IntegerAsText", "'5'", "'6'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InsertRecord, RunsItsInsertionAndTrimAsOneUnitLeavingNoTransactionOpen) {
    seed_cells(40);
    insert_record(999, 9, "new");

    // Another connection can write at once: the insertion and its trim are committed.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
    // `begin immediate` takes the write lock at once, so it would fail with SQLITE_BUSY if the
    // library's connection still had its transaction open.
    EXPECT_EQ(sqlite3_exec(other.get(), "begin immediate; commit;", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other.get());
    EXPECT_THAT(cells(), SizeIs(40));
}

// A savepoint can be opened inside a transaction, where a second BEGIN would fail, and releasing
// it there commits nothing yet. The rollback thus undoes both insertions and both trims, bringing
// back cells 1 to 40. The two log lines remain, as each insertion had raised the count from 40 to
// 41.
TEST_F(InsertRecord, NestsInTheCallersTransaction) {
    seed_cells(40);
    execute_sql("begin;", nullptr);
    insert_record(999, 9, "new");
    insert_record(1000, 9, "newer");
    execute_sql("rollback;", nullptr);

    EXPECT_THAT(log_.records(), ElementsAre(kFullLine41, kFullLine41));
    EXPECT_THAT(query("select count(*), max(cellid) from members"),
                ElementsAre(ElementsAre("40", "40")));
}

// An insertion refused by a trigger, with each way SQLite has to refuse it. ROLLBACK ends the
// whole transaction, the unit's savepoint (and a caller's transaction) with it: the refusal is
// still the one line logged, and no transaction is left open.
struct Refusal {
    const char* name;
    const char* action;  // of RAISE
    // When set, the test issues `begin;` before the insertion and `rollback;` after it.
    bool in_callers_transaction;
};

class RefusedInsertion : public InsertRecord, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedInsertion, LogsTheFailedInsertionAloneAndReturnsZero) {
    std::string trigger = std::string(
                              "create trigger refuse before insert on members begin "
                              "select raise(") +
                          GetParam().action + ", 'refused'); end;";
    execute_sql(trigger.c_str(), nullptr);
    if (GetParam().in_callers_transaction) execute_sql("begin;", nullptr);
    ASSERT_THAT(log_.records(), IsEmpty()) << log_.dump();

    EXPECT_EQ(insert_record(1, 2, "p"), 0);
    EXPECT_THAT(log_.records(), ElementsAre(statement_failure("refused")));
    if (GetParam().in_callers_transaction) execute_sql("rollback;", nullptr);
    EXPECT_THAT(query("select count(*) from members"), ElementsAre(ElementsAre("0")));

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> other(raw, sqlite3_close_v2);
    EXPECT_EQ(sqlite3_exec(other.get(), "begin immediate; commit;", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other.get());
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, RefusedInsertion,
    ::testing::Values(Refusal{"Abort", "abort", false}, Refusal{"Fail", "fail", false},
                      Refusal{"Rollback", "rollback", false},
                      Refusal{"AbortInTheCallersTransaction", "abort", true},
                      Refusal{"RollbackInTheCallersTransaction", "rollback", true}),
    [](const auto& info) { return std::string(info.param.name); });

// insert_record keeps its fixed statements prepared on the connection between calls.
TEST_F(InsertRecord, KeepsNoStatementThatStopsCloseDbFromClosing) {
    insert_record(1, 2, "a");
    // The first call takes the insertion path and this one the refresh path, so both the probe and
    // the refresh have been run before the close.
    insert_record(1, 2, "a");
    // sqlite3_close refuses with SQLITE_BUSY while a statement is not finalized, whereas
    // sqlite3_close_v2 reports success and keeps the file open until the last one is. Checking the
    // result and the descriptors covers both.
    EXPECT_EQ(close_db(), SQLITE_OK);
    EXPECT_EQ(descriptors_open_on(file_), 0);
    // And the next connection prepares its own.
    open();
    // The row is still in the file, so a flag of 1 shows that the probe works on the new
    // connection.
    insert_record(1, 2, "a");
    EXPECT_EQ(record_exist(), 1);
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InsertRecord, FollowsATableTheCallerRebuilt) {
    insert_record(1, 2, "a");
    execute_sql(
        "drop table members; create table members(cellid INTEGER,freq INTEGER,"
        "use_date DATE,param TEXT,extra TEXT);",
        nullptr);
    // The rebuilt table is empty, so this is an insertion again. It names its four columns, which
    // leaves `extra` NULL. The next call is a hit and keeps "b".
    insert_record(1, 2, "b");
    EXPECT_EQ(record_exist(), 0);
    insert_record(1, 2, "c");
    EXPECT_EQ(record_exist(), 1);
    EXPECT_THAT(query("select cellid, freq, param, extra from members"),
                ElementsAre(ElementsAre("1", "2", "b", "NULL")));
    EXPECT_THAT(log_.records(), IsEmpty());
}

// A failed existence probe leaves unknown whether the cell is there: the call logs it and ends,
// rather than insert what could be a second row of the pair.
TEST_F(InsertRecord, LogsAFailedProbeAndEndsWhenTheTableIsGone) {
    insert_record(1, 2, "a");
    execute_sql("drop table members;", nullptr);
    log_.clear();
    insert_record(1, 2, "a");
    EXPECT_THAT(log_.records(), ElementsAre(statement_failure("no such table: members")));
}

// Row callbacks get no context; what they see is kept here.
Rows rows_seen;

// Returning 0 asks for the next row; sqlite3_exec stops at any other value. A null text is
// replaced because a std::string cannot be built from a null pointer.
int keep_row(void*, int columns, char** texts, char**) {
    std::vector<std::string> row;
    for (int c = 0; c < columns; ++c) row.emplace_back(texts[c] == nullptr ? "NULL" : texts[c]);
    rows_seen.push_back(row);
    return 0;
}

using DeleteRecord = InsertRecord;

TEST_F(DeleteRecord, LogsItsStatementAndRemovesOnlyThatCell) {
    insert_record(1, 2, "a");
    insert_record(1, 3, "b");
    insert_record(-4, 2, "c");
    set_record_exist_flag(1);
    log_.clear();

    EXPECT_EQ(delete_record(1, 2), 0);
    EXPECT_EQ(delete_record(-4, 2), 0);
    EXPECT_EQ(record_exist(), 1);  // the statement runner leaves the flag alone
    EXPECT_THAT(
        log_.records(),
        ElementsAre(
            debug_line("delete_record command:delete from members where cellid=1 and freq=2;\n"),
            debug_line("delete_record command:delete from members where cellid=-4 and "
                       "freq=2;\n")));
    EXPECT_THAT(query("select cellid, freq from members"), ElementsAre(ElementsAre("1", "3")));
}

using SearchRecord = InsertRecord;

TEST_F(SearchRecord, LogsItsStatementAndHandsEveryRowOfTheCellIdToTheCallback) {
    insert_record(1, 2, "a");
    insert_record(1, 3, "b");
    insert_record(2, 2, "c");
    set_record_exist_flag(1);
    log_.clear();

    EXPECT_EQ(search_record(1, keep_row), 0);
    EXPECT_EQ(record_exist(), 0);  // cleared, as by execute_sql
    EXPECT_THAT(
        log_.records(),
        ElementsAre(debug_line("search_record command:select * from members where cellid=1;\n")));
    ASSERT_THAT(rows_seen, SizeIs(2));
    EXPECT_EQ(rows_seen[0][1], "2");
    EXPECT_EQ(rows_seen[0][3], "a");
    EXPECT_EQ(rows_seen[1][1], "3");
}

TEST_F(InsertRecord, ListAllRecordsHandsEveryRowToTheCallback) {
    insert_record(1, 2, "a");
    insert_record(3, 4, nullptr);
    EXPECT_EQ(list_all_records(keep_row), 0);
    ASSERT_THAT(rows_seen, SizeIs(2));
    EXPECT_EQ(rows_seen[0][0], "1");
    EXPECT_EQ(rows_seen[1][3], "NULL");
    EXPECT_THAT(log_.records(), IsEmpty());
}

}  // namespace
}  // namespace ravelin::testing
