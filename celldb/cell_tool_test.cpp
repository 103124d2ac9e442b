// The celldb driver, run in-process on a database file of the fixture.
#include "cell_tool.h"

#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "celldb_test_fixture.h"

namespace ravelin::testing {
namespace {

using ::testing::HasSubstr;

class CellTool : public CellDatabaseTest {
protected:
    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    Result run(std::vector<std::string> words) { return run_on(file_.string(), std::move(words)); }
    Result run_on(const std::string& file, std::vector<std::string> words) {
        std::vector<const char*> argv{"celldb", file.c_str()};
        for (const std::string& w : words) argv.push_back(w.c_str());
        std::ostringstream out;
        std::ostringstream err;
        int status = run_cell_tool(static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }
};

TEST_F(CellTool, RecordsSearchesListsAndDeletesCells) {
    EXPECT_EQ(run({"insert", "10", "100", "first"}).out, "inserted cell 10 freq 100\n");
    // Each run opens and closes the database, so the hit depends on the row saved in the file by
    // the run before. The search below shows that the param is still "first".
    EXPECT_EQ(run({"insert", "10", "100", "ignored"}).out, "refreshed cell 10 freq 100\n");
    EXPECT_EQ(run({"insert", "-11", "200"}).out, "inserted cell -11 freq 200\n");

    Result search = run({"search", "10"});
    EXPECT_EQ(search.status, 0);
    EXPECT_THAT(search.out, ::testing::MatchesRegex("10\\|100\\|[-0-9]+ [:0-9]+\\|first\n1 row\n"));

    EXPECT_THAT(run({"list"}).out, HasSubstr("2 rows\n"));
    EXPECT_EQ(run({"delete", "10", "100"}).out, "deleted cell 10 freq 100\n");
    // Nothing follows the last separator because the insertion without PARAM stored an empty
    // string.
    EXPECT_THAT(run({"list"}).out,
                ::testing::MatchesRegex("-11\\|200\\|[-0-9]+ [:0-9]+\\|\n1 row\n"));
}

TEST_F(CellTool, RunsAStatementAndShowsItsRows) {
    Result result = run({"sql", "select 1, NULL, 'x'"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "1||x\n1 row\n");
}

TEST_F(CellTool, ReportsAFileItCannotOpen) {
    // Built by hand, since run() puts the fixture's file in argv[1]. SQLite creates a missing file
    // but not a missing directory, so opening fails.
    std::vector<const char*> argv{"celldb", "/nonexistent-dir/cells.db", "list"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_cell_tool(3, argv.data(), out, err), 1);
    EXPECT_EQ(err.str(), "celldb: cannot open /nonexistent-dir/cells.db\n");
}

TEST_F(CellTool, RefusesAFileNameThatDoesNotFitTheDatabasePath) {
    ASSERT_EQ(set_db_path(file_.c_str()), 0);
    // The terminator needs the last byte: a name of sizeof database_file bytes does not fit.
    const std::string name = "/tmp/" + std::string(sizeof database_file - 5, 'c');
    std::vector<const char*> argv{"celldb", name.c_str(), "insert", "1", "2"};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_cell_tool(5, argv.data(), out, err), 2);
    // The reason, then the usage.
    EXPECT_EQ(
        err.str().rfind("celldb: the file name must be shorter than 256 characters\nusage: ", 0),
        0u)
        << err.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_STREQ(database_file, file_.c_str());
    EXPECT_FALSE(std::filesystem::exists(name));
}

// The empty list leaves argc at 2, below the minimum of 3. Others have an unknown name, too few or
// too many arguments, or a bad integer, such as 2147483648, one more than INT_MAX.
TEST_F(CellTool, RefusesMalformedCommandsWithoutTouchingTheFile) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"insert", "1"},
        {"insert", "1", "2", "p", "extra"},
        {"insert", "x", "2"},
        {"insert", "1", "2x"},
        {"insert", "", "2"},
        {"insert", "2147483648", "1"},
        {"search"},
        {"delete", "1"},
        {"list", "more"},
        {"sql"},
    };
    for (const auto& words : bad) {
        Result result = run(words);
        std::string shown = ::testing::PrintToString(words);
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_TRUE(result.out.empty()) << shown;
        EXPECT_FALSE(result.err.empty()) << shown;
    }
    // The file would appear once the database was opened, so its absence shows that each case was
    // refused earlier.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(CellTool, AnswersHelpAndVersionOnStandardOutput) {
    for (const char* word : {"--help", "--version"}) {
        std::vector<const char*> argv{"celldb", word};
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_cell_tool(2, argv.data(), out, err), 0) << word;
        EXPECT_EQ(err.str(), "") << word;
        EXPECT_THAT(out.str(), HasSubstr(word[2] == 'h' ? "sql STATEMENT" : "celldb 1.0.0\n"));
    }
}

TEST_F(CellTool, GivesTheReasonOfAUsageError) {
    struct Case {
        std::vector<const char*> argv;
        const char* reason;
    };
    const Case cases[] = {
        {{"celldb"}, "celldb: no database file given\nusage:"},
        {{"celldb", "--frob", "list"}, "celldb: unknown option --frob\nusage:"},
        {{"celldb", "", "list"}, "file name is empty"},
        {{"celldb", "f.db"}, "celldb: no command given"},
        {{"celldb", "f.db", "drop"}, "celldb: unknown command drop"},
        {{"celldb", "f.db", "delete", "1"}, "the command is delete CELLID FREQ"},
        {{"celldb", "f.db", "search", "-2147483649"}, "decimal 32-bit integers"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_cell_tool(static_cast<int>(c.argv.size()), c.argv.data(), out, err), 2)
            << c.reason;
        EXPECT_EQ(out.str(), "") << c.reason;
        EXPECT_THAT(err.str(), HasSubstr(c.reason));
    }
    EXPECT_FALSE(std::filesystem::exists("--frob"));
}

// The library's statement functions return 0 whatever happened; the driver finds failures out
// and names them in one line, with status 1.
TEST_F(CellTool, ReportsFailuresTheLibraryLeavesUnreported) {
    const std::string not_db = (dir_ / "text.db").string();
    std::ofstream(not_db) << "cellid freq use_date param: a text file, not a database\n";
    // A database of another kind: it has a table, but not the cells'.
    const std::string other_kind = (dir_ / "other.db").string();
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(other_kind.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "create table others(x);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
    }
    const std::string folder = dir_.string();
    open();
    run({"insert", "1", "100", "p"});

    struct Case {
        std::string file;
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {not_db, {"insert", "1", "1"}, "celldb: " + not_db + ": file is not a database\n"},
        {not_db, {"list"}, "celldb: " + not_db + ": file is not a database\n"},
        {not_db,
         {"sql", "select * from members"},
         "celldb: " + not_db + ": file is not a database\n"},
        {other_kind, {"search", "1"}, "celldb: " + other_kind + ": no such table: members\n"},
        {folder, {"list"}, "celldb: cannot open " + folder + "\n"},
        {file_.string(), {"sql", "selec 1"}, "syntax error"},
        {file_.string(), {"sql", "select * from nowhere"}, "no such table: nowhere\n"},
        {file_.string(), {"delete", "2", "100"}, ": no cell 2 freq 100\n"},
        {file_.string(), {"delete", "1", "101"}, ": no cell 1 freq 101\n"},
    };
    for (const Case& c : cases) {
        Result result = run_on(c.file, c.words);
        std::string shown = c.file + " " + ::testing::PrintToString(c.words);
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_THAT(result.err, HasSubstr(c.error)) << shown;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    std::ifstream text(not_db);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(text), {}),
              "cellid freq use_date param: a text file, not a database\n");
    EXPECT_EQ(query("select cellid, freq from members"), (Rows{{"1", "100"}}));
}

// Another connection holds the write lock: reading works, the library's writes fail silently.
TEST_F(CellTool, ReportsAWriteThatDidNotHappen) {
    open();
    run({"insert", "1", "100", "p"});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);

    Result insert = run({"insert", "2", "200"});
    EXPECT_EQ(insert.status, 1);
    EXPECT_EQ(insert.out, "");
    EXPECT_THAT(insert.err, HasSubstr(": cannot record cell 2 freq 200\n"));
    Result refresh = run({"insert", "1", "100"});
    EXPECT_EQ(refresh.status, 1);
    EXPECT_THAT(refresh.err, HasSubstr(": cannot record cell 1 freq 100\n"));
    Result gone = run({"delete", "1", "100"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.out, "");
    EXPECT_THAT(gone.err, HasSubstr(": cannot delete cell 1 freq 100\n"));

    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(run({"delete", "1", "100"}).out, "deleted cell 1 freq 100\n");
}

}  // namespace
}  // namespace ravelin::testing
