// The celldb driver, run in-process on a database file of the fixture.
#include "cell_tool.h"

#include <sstream>
#include <string>
#include <vector>

#include "celldb_test_support.h"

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
    Result run(std::vector<std::string> words) {
        std::vector<const char*> argv{"celldb", file_.c_str()};
        for (const std::string& w : words) argv.push_back(w.c_str());
        std::ostringstream out;
        std::ostringstream err;
        int status = run_cell_tool(static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }
};

TEST_F(CellTool, RecordsSearchesListsAndDeletesCells) {
    EXPECT_EQ(run({"insert", "10", "100", "first"}).out, "inserted cell 10 freq 100\n");
    EXPECT_EQ(run({"insert", "10", "100", "ignored"}).out, "refreshed cell 10 freq 100\n");
    EXPECT_EQ(run({"insert", "-11", "200"}).out, "inserted cell -11 freq 200\n");

    Result search = run({"search", "10"});
    EXPECT_EQ(search.status, 0);
    EXPECT_THAT(search.out, ::testing::MatchesRegex("10\\|100\\|[-0-9]+ [:0-9]+\\|first\n1 row\n"));

    EXPECT_THAT(run({"list"}).out, HasSubstr("2 rows\n"));
    EXPECT_EQ(run({"delete", "10", "100"}).out, "deleted cell 10 freq 100\n");
    EXPECT_THAT(run({"list"}).out,
                ::testing::MatchesRegex("-11\\|200\\|[-0-9]+ [:0-9]+\\|\n1 row\n"));
}

TEST_F(CellTool, RunsAStatementAndShowsItsRows) {
    Result result = run({"sql", "select 1, NULL, 'x'"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "1||x\n1 row\n");
}

TEST_F(CellTool, ReportsAFileItCannotOpen) {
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
    EXPECT_EQ(err.str(), "celldb: the file name must be shorter than 256 characters\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_STREQ(database_file, file_.c_str());
    EXPECT_FALSE(std::filesystem::exists(name));
}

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
    EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace ravelin::testing
