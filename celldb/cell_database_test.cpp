// Opening and closing the database, its path, and the statement functions for outside callers.
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <string>

#include "celldb_test_fixture.h"

namespace ravelin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Read before any test can change it: the buffer as the library was loaded.
const std::string kPathAtLoad = database_file;

// kPathAtLoad can be filled by a dynamic initializer because database_file is a char array
// initialized from a literal, so its contents are in place before any such initializer runs.
TEST(DatabaseFile, StartsWithTheDevicePath) {
    EXPECT_EQ(kPathAtLoad, "/data/ravelin/cellid_base.db");
}

using InitDb = CellDatabaseTest;

TEST_F(InitDb, CreatesAMissingFileWithTheMembersTableAndSaysSo) {
    ASSERT_EQ(init_db(), 0);
    EXPECT_THAT(log_.records(),
                ElementsAre(debug_line("not exist this file!\nI will create this file!\n")));
    EXPECT_TRUE(std::filesystem::exists(file_));
    EXPECT_THAT(query("select name, type from pragma_table_info('members') order by cid"),
                ElementsAre(ElementsAre("cellid", "INTEGER"), ElementsAre("freq", "INTEGER"),
                            ElementsAre("use_date", "DATE"), ElementsAre("param", "TEXT")));
}

TEST_F(InitDb, OpensAnExistingFileWithoutTheMissingFileMessage) {
    open();
    insert_record(7, 70, "kept");
    ASSERT_EQ(close_db(), SQLITE_OK);
    // Drops whatever the setup logged, so the emptiness check below speaks only for the second
    // init_db.
    log_.clear();

    ASSERT_EQ(init_db(), 0);
    EXPECT_THAT(log_.records(), IsEmpty());
    EXPECT_THAT(query("select cellid, param from members"), ElementsAre(ElementsAre("7", "kept")));
}

TEST_F(InitDb, FailsToCreateAFileInAMissingDirectory) {
    ASSERT_EQ(set_db_path((dir_ / "missing" / "cells.db").c_str()), 0);
    EXPECT_EQ(init_db(), -1);
    EXPECT_THAT(log_.records(),
                ElementsAre(debug_line("not exist this file!\nI will create this file!\n"),
                            debug_line("create db error! ret:-1\n")));
}

TEST_F(InitDb, FailsToOpenAnExistingPathThatIsNoFile) {
    // A directory exists for access() but cannot be opened as a database.
    ASSERT_EQ(set_db_path(dir_.c_str()), 0);
    EXPECT_EQ(init_db(), -1);
    EXPECT_THAT(log_.records(), ElementsAre(debug_line("open db error! ret:-1\n")));
}

TEST_F(InitDb, OpensAnExistingFileWithoutCheckingItsTables) {
    {  // a database of another kind: it has a table, but not members
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "create table others(x);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    ASSERT_EQ(init_db(), 0);
    EXPECT_THAT(log_.records(), IsEmpty());
    insert_record(1, 2, "x");
    EXPECT_TRUE(log_.contains(statement_failure("no such table: members"))) << log_.dump();
}

// An earlier opening created the file and then failed to create the table (out of memory, a full
// disk): the file has no bytes, and the next opening gives it the table as to a new file.
TEST_F(InitDb, GivesAnEmptyFileItsTable) {
    { std::ofstream empty(file_); }
    ASSERT_EQ(init_db(), 0);
    EXPECT_THAT(log_.records(), IsEmpty());  // the file exists: no missing-file message
    insert_record(1, 2, "x");
    EXPECT_THAT(query("select cellid, freq, param from members"),
                ElementsAre(ElementsAre("1", "2", "x")));
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InitDb, AgainWithoutCloseClosesTheFirstConnectionAndFollowsTheNewPath) {
    open();
    // Confirms that the first connection really holds its file, otherwise the count of 0 after the
    // second init_db would prove nothing.
    ASSERT_EQ(descriptors_open_on(file_), 1);
    std::filesystem::path second = dir_ / "second.db";
    ASSERT_EQ(set_db_path(second.c_str()), 0);

    // open_database closes the connection it still owns before it reads database_file again, so
    // the old descriptor is gone by the time the new path is opened.
    ASSERT_EQ(init_db(), 0);
    EXPECT_EQ(descriptors_open_on(file_), 0);
    EXPECT_EQ(descriptors_open_on(second), 1);
    insert_record(5, 50, "second");
    EXPECT_THAT(query(second, "select cellid from members"), ElementsAre(ElementsAre("5")));
    EXPECT_THAT(query(file_, "select cellid from members"), IsEmpty());
}

TEST_F(InitDb, AgainOnTheSamePathKeepsOneConnection) {
    open();
    // By now the file exists, so the create statement is not run again. Running it on the existing
    // table would fail and leave a line in the log.
    ASSERT_EQ(init_db(), 0);
    EXPECT_EQ(descriptors_open_on(file_), 1);
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(InitDb, AndCloseDbClearTheRecordExistFlag) {
    // The flag is raised before opening and again before closing because both functions reset it
    // on their own; one raise could not tell which of them did the clearing.
    set_record_exist_flag(1);
    open();
    EXPECT_EQ(record_exist(), 0);
    set_record_exist_flag(1);
    close_db();
    EXPECT_EQ(record_exist(), 0);
}

using CloseDb = CellDatabaseTest;

TEST_F(CloseDb, ReturnsZeroWhenNothingIsOpenAndWhenCalledTwice) {
    EXPECT_EQ(close_db(), 0);
    open();
    EXPECT_EQ(close_db(), SQLITE_OK);
    EXPECT_EQ(descriptors_open_on(file_), 0);
    // A successful close releases the handle from its owner, so the second call sees no connection
    // and returns early instead of closing the same handle twice.
    EXPECT_EQ(close_db(), 0);
}

struct PathCase {
    const char* name;
    std::size_t length;  // 0 with null_path
    bool null_path;
    int expected;
};

class SetDbPath : public CellDatabaseTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SetDbPath, CopiesPathsShorterThanTheBufferAndRefusesTheRest) {
    // A copy, not a pointer, because a refused path must leave the buffer exactly as it was and
    // the buffer itself cannot serve as its own reference.
    const std::string before = database_file;
    const PathCase& c = GetParam();
    // The slash counts towards the length: 255 gives the slash and 254 letters. The length must be
    // at least 1, also for the null case, since the subtraction is unsigned and 0 would wrap to a
    // huge count.
    std::string path = "/" + std::string(c.length - 1, 'p');
    if (c.null_path) path.clear();
    ASSERT_EQ(set_db_path(c.null_path ? nullptr : path.c_str()), c.expected);
    EXPECT_EQ(std::string(database_file), c.expected == 0 ? path : before);
}

// The buffer holds 256 bytes including the terminator, so 255 characters fill it exactly. For 256
// and for 4096 characters strnlen stops at 256, which is refused before anything is copied.
INSTANTIATE_TEST_SUITE_P(Lengths, SetDbPath,
                         ::testing::Values(PathCase{"OneCharacter", 1, false, 0},
                                           PathCase{"Fills255", 255, false, 0},
                                           PathCase{"Refuses256", 256, false, -1},
                                           PathCase{"RefusesLonger", 4096, false, -1},
                                           PathCase{"RefusesNull", 1, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CellDatabaseTest, SetDbPathAcceptsATextInsideDatabaseFileItself) {
    ASSERT_EQ(set_db_path("//data/cells.db"), 0);
    // The source is the 14 characters after the first slash, and 15 bytes with the terminator move
    // down by one. Source and destination overlap, which memcpy does not allow.
    ASSERT_EQ(set_db_path(database_file + 1), 0);
    EXPECT_STREQ(database_file, "/data/cells.db");
}

TEST_F(CellDatabaseTest, SetDbPathTakesEffectAtTheNextInitDb) {
    open();
    std::filesystem::path later = dir_ / "later.db";
    // Only the buffer changes here; the open connection keeps its file, so the insertion below
    // still lands in the first one.
    ASSERT_EQ(set_db_path(later.c_str()), 0);
    insert_record(1, 1, "first file");
    EXPECT_THAT(query("select param from members"), ElementsAre(ElementsAre("first file")));
    EXPECT_FALSE(std::filesystem::exists(later));
}

TEST_F(CellDatabaseTest, DirectWritesToDatabaseFileChooseTheFile) {
    std::filesystem::path direct = dir_ / "direct.db";
    std::strcpy(database_file, direct.c_str());
    // The path is read from database_file at each opening, so a caller may fill the buffer
    // directly without going through set_db_path.
    ASSERT_EQ(init_db(), 0);
    EXPECT_TRUE(std::filesystem::exists(direct));
}

// Row callbacks: the library passes no context, so what they see is kept here.
int rows_seen = 0;
// Starts as a non-null marker, so finding null later proves that a callback ran and was handed a
// null context.
void* context_seen = reinterpret_cast<void*>(1);

// The flag is raised by the callback, not by the library, so it reports rows only if the callback
// sets it. Returning 0 lets the statement go on to its next row.
int flag_each_row(void* context, int, char**, char**) {
    context_seen = context;
    ++rows_seen;
    set_record_exist_flag(1);
    return 0;
}

// A nonzero return asks SQLite to abandon the statement.
int stop_at_first_row(void*, int, char**, char**) {
    ++rows_seen;
    return 1;
}

using ExecuteSql = CellDatabaseTest;

TEST_F(ExecuteSql, ReportsThroughTheFlagWhetherTheStatementProducedRows) {
    open();
    insert_record(1, 10, "a");
    insert_record(2, 20, "b");

    EXPECT_EQ(execute_sql("select * from members where freq=20", flag_each_row), 0);
    EXPECT_EQ(record_exist(), 1);
    EXPECT_EQ(rows_seen, 1);
    EXPECT_EQ(context_seen, nullptr);

    // The flag is cleared before each statement, so a miss after a hit reads 0.
    EXPECT_EQ(execute_sql("select * from members where freq=30", flag_each_row), 0);
    EXPECT_EQ(record_exist(), 0);
    EXPECT_EQ(rows_seen, 1);
    EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(ExecuteSql, RunsSeveralStatementsAndWorksWithoutACallback) {
    open();
    EXPECT_EQ(execute_sql("insert into members values(1,2,'2020-01-01 00:00:00','x');"
                          "insert into members values(3,4,'2020-01-01 00:00:00','y');",
                          nullptr),
              0);
    // Both ids must appear: finding only 1 would mean that execution stopped after the first
    // statement in the text.
    EXPECT_THAT(query("select cellid from members order by cellid"),
                ElementsAre(ElementsAre("1"), ElementsAre("3")));
}

TEST_F(ExecuteSql, LogsAFailureAndStillReturnsZero) {
    open();
    EXPECT_EQ(execute_sql("selec * from members", nullptr), 0);
    EXPECT_THAT(log_.records(), ElementsAre(statement_failure("near \"selec\": syntax error")));
}

TEST_F(ExecuteSql, LogsAStatementTheCallbackAbortedAsAFailure) {
    open();
    insert_record(1, 10, "a");
    insert_record(2, 20, "b");
    log_.clear();
    EXPECT_EQ(execute_sql("select * from members", stop_at_first_row), 0);
    EXPECT_EQ(rows_seen, 1);
    EXPECT_THAT(log_.records(), ElementsAre(statement_failure("query aborted")));
}

using UserGetTable = CellDatabaseTest;

TEST_F(UserGetTable, HandsOutTheRowsUnderAHeaderForTheCallerToFree) {
    open();
    insert_record(1, 10, "one");
    insert_record(2, 20, nullptr);
    char** table = nullptr;
    int rows = -1;
    int columns = -1;
    // Begins non-null, so the null check below shows that a successful call clears the holder.
    char* error = reinterpret_cast<char*>(1);
    ASSERT_EQ(user_get_table("select cellid, param from members order by cellid", &table, &rows,
                             &columns, &error),
              SQLITE_OK);
    // The header is not counted as a row. The table is one flat array of (2 + 1) * 2 = 6 entries,
    // with data row r, counted from 1, and column c at r * 2 + c; the second row's param is
    // therefore entry 5, a null pointer because the stored value is NULL.
    ASSERT_EQ(rows, 2);
    ASSERT_EQ(columns, 2);
    EXPECT_EQ(error, nullptr);
    EXPECT_STREQ(table[0], "cellid");
    EXPECT_STREQ(table[1], "param");
    EXPECT_STREQ(table[2], "1");
    EXPECT_STREQ(table[3], "one");
    EXPECT_STREQ(table[4], "2");
    EXPECT_EQ(table[5], nullptr);
    sqlite3_free_table(table);
}

TEST_F(UserGetTable, ReturnsSqlitesErrorAndMessage) {
    open();
    char** table = nullptr;
    int rows = 0;
    int columns = 0;
    char* error = nullptr;
    EXPECT_EQ(user_get_table("select * from nowhere", &table, &rows, &columns, &error),
              SQLITE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "no such table: nowhere");
    // The message is allocated by SQLite and belongs to the caller, so it has to go back through
    // sqlite3_free.
    sqlite3_free(error);
    sqlite3_free_table(table);
    // Without an error holder too.
    EXPECT_EQ(user_get_table("select * from nowhere", &table, &rows, &columns, nullptr),
              SQLITE_ERROR);
    sqlite3_free_table(table);
}

TEST_F(UserGetTable, RefusesToRunWithoutAPlaceForTheTable) {
    // The database is open on purpose: a closed one yields SQLITE_MISUSE too, and the refusal must
    // come from the null table argument alone.
    open();
    int rows = 0;
    EXPECT_EQ(user_get_table("select 1", nullptr, &rows, nullptr, nullptr), SQLITE_MISUSE);
}

// Every statement function on a closed database: it returns 0 and logs its statements' failure.
struct ClosedCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each one
    // checks its own return value.
    void (*call)();
    int failures;
    int other_lines = 0;  // the statement line that delete_record and search_record log first
};

// Gives the calls a non-null callback; with no connection there is no row to pass to it.
int ignore_row(void*, int, char**, char**) {
    return 0;
}

class WithoutAConnection : public CellDatabaseTest,
                           public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(WithoutAConnection, StatementsAreLoggedAsFailedAndReturnZero) {
    GetParam().call();
    EXPECT_EQ(log_.count(statement_failure(sqlite3_errstr(SQLITE_MISUSE))),
              static_cast<std::size_t>(GetParam().failures))
        << log_.dump();
    EXPECT_EQ(log_.records().size(),
              static_cast<std::size_t>(GetParam().failures + GetParam().other_lines))
        << log_.dump();
    EXPECT_FALSE(std::filesystem::exists(file_));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WithoutAConnection,
    ::testing::Values(
        ClosedCase{"ExecuteSql", [] { EXPECT_EQ(execute_sql("select 1", ignore_row), 0); }, 1},
        ClosedCase{"ListAllRecords", [] { EXPECT_EQ(list_all_records(ignore_row), 0); }, 1},
        ClosedCase{"SearchRecord", [] { EXPECT_EQ(search_record(1, ignore_row), 0); }, 1, 1},
        ClosedCase{"DeleteRecord", [] { EXPECT_EQ(delete_record(1, 2), 0); }, 1, 1},
        // The existence probe and the insertion; the trim has nothing to read.
        // The failed existence probe ends the call: nothing is inserted after it.
        ClosedCase{"InsertRecord", [] { EXPECT_EQ(insert_record(1, 2, "p"), 0); }, 1},
        ClosedCase{"UserGetTable",
                   [] {
                       char** table = reinterpret_cast<char**>(1);
                       int rows = -1;
                       int columns = -1;
                       EXPECT_EQ(user_get_table("select 1", &table, &rows, &columns, nullptr),
                                 SQLITE_MISUSE);
                       EXPECT_EQ(table, nullptr);
                       EXPECT_EQ(rows, 0);
                       EXPECT_EQ(columns, 0);
                   },
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravelin::testing
