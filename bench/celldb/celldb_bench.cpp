// insert_record beside the bare statements a careful caller would write on the same kind of
// file: a new cell on a full table (the library inserts and trims) against one prepared INSERT,
// and an existing cell (the library probes and refreshes) against one prepared UPDATE, each in
// autocommit. Every benchmark starts on a fresh file in a temporary directory holding a full
// table of 40 cells. Times are wall-clock: the cost is the journal syncs, not the processor.
//
// "Bare/InsertThenTrim" is a reference: the insertion and the trim's delete as two separate
// autocommit statements, which is what the library would cost without running them as one unit.
//
// Each refresh of an existing cell starts from an old date, so that it really writes; the
// "SameSecond" pair refreshes a date that is already current, which SQLite does not write.
//
// After the runs the ratios library / bare are printed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ravelin.h"
#include "sqlite_handles.h"

namespace {

constexpr const char kSeed[] =
    "create table members(cellid INTEGER,freq INTEGER,use_date DATE,param TEXT);"
    "with recursive n(i) as (select 1 union all select i+1 from n where i<40) "
    "insert into members select i, 100+i, datetime('2020-01-01 00:00:00', '+'||i||' minutes'), "
    "'seed' from n;";
constexpr const char kInsert[] =
    "insert into members(cellid,freq,use_date,param) values(?1,?2,datetime('now'),?3);";
constexpr const char kUpdate[] =
    "update members set use_date=datetime('now') where cellid=?1 and freq=?2;";
constexpr const char kDeleteOne[] = "delete from members where cellid=?1 and freq=?2;";

// A fresh database file with a full table, removed with its directory afterwards.
class FullTableFile {
public:
    FullTableFile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "celldb-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        file_ = dir_ / "cells.db";
        sqlite3* db = nullptr;
        if (sqlite3_open(file_.c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, kSeed, nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_close(db);
    }
    ~FullTableFile() { std::filesystem::remove_all(dir_); }
    const char* path() const { return file_.c_str(); }

private:
    std::filesystem::path dir_;
    std::filesystem::path file_;
};

using ravelin::Connection;

Connection open(const FullTableFile& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.path(), &db) != SQLITE_OK) std::abort();
    return Connection(db);
}

// One prepared statement, bound and run once, as a careful caller writes it.
void run_prepared(sqlite3* db, const char* sql, int cellid, int freq, const char* param) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_int(statement, 1, cellid);
    sqlite3_bind_int(statement, 2, freq);
    if (param != nullptr) sqlite3_bind_text(statement, 3, param, -1, SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
    sqlite3_finalize(statement);
}

class LibraryOn {
public:
    explicit LibraryOn(const FullTableFile& file) {
        if (set_db_path(file.path()) != 0 || init_db() != 0) std::abort();
    }
    ~LibraryOn() { close_db(); }
};

void InsertRecord_NewCellOnFullTable(benchmark::State& state) {
    FullTableFile file;
    LibraryOn library(file);
    int cellid = 1000;
    for (auto _ : state) insert_record(cellid++, 1, "param");
}

void Bare_PreparedInsert(benchmark::State& state) {
    FullTableFile file;
    Connection db = open(file);
    int cellid = 1000;
    for (auto _ : state) run_prepared(db.get(), kInsert, cellid++, 1, "param");
}

void Bare_InsertThenTrim(benchmark::State& state) {
    FullTableFile file;
    Connection db = open(file);
    int cellid = 1000;
    int oldest = 1;
    for (auto _ : state) {
        run_prepared(db.get(), kInsert, cellid++, 1, "param");
        run_prepared(db.get(), kDeleteOne, oldest, 100 + oldest, nullptr);
        ++oldest;
    }
}

// SQLite writes nothing when an update leaves a row's bytes as they were, which a refresh within
// the same second does; each refresh below therefore starts from an old date (set untimed), so
// that every timed refresh really writes and commits.
constexpr const char kAgeCell[] =
    "update members set use_date='2020-01-01 00:00:00' where cellid=20 and freq=120;";

void InsertRecord_ExistingCell(benchmark::State& state) {
    FullTableFile file;
    LibraryOn library(file);
    for (auto _ : state) {
        state.PauseTiming();
        execute_sql(kAgeCell, nullptr);
        state.ResumeTiming();
        insert_record(20, 120, "param");
    }
}

void Bare_PreparedUpdate(benchmark::State& state) {
    FullTableFile file;
    Connection db = open(file);
    for (auto _ : state) {
        state.PauseTiming();
        sqlite3_exec(db.get(), kAgeCell, nullptr, nullptr, nullptr);
        state.ResumeTiming();
        run_prepared(db.get(), kUpdate, 20, 120, nullptr);
    }
}

// Refreshes that write nothing: the date is already this second's. The library's share of the
// cost (probe, unit, statement preparation) shows most here.
void InsertRecord_ExistingCellSameSecond(benchmark::State& state) {
    FullTableFile file;
    LibraryOn library(file);
    for (auto _ : state) insert_record(20, 120, "param");
}

void Bare_PreparedUpdateSameSecond(benchmark::State& state) {
    FullTableFile file;
    Connection db = open(file);
    for (auto _ : state) run_prepared(db.get(), kUpdate, 20, 120, nullptr);
}

// The fastest repetition: the one least disturbed by other work on the machine's disk.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

void configure(benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
}

BENCHMARK(InsertRecord_NewCellOnFullTable)->Apply(configure);
BENCHMARK(Bare_PreparedInsert)->Apply(configure);
BENCHMARK(Bare_InsertThenTrim)->Apply(configure);
BENCHMARK(InsertRecord_ExistingCell)->Apply(configure);
BENCHMARK(Bare_PreparedUpdate)->Apply(configure);
BENCHMARK(InsertRecord_ExistingCellSameSecond)->Apply(configure);
BENCHMARK(Bare_PreparedUpdateSameSecond)->Apply(configure);

// The console report, followed by the ratios of the library to the bare statements, of the
// median and of the fastest repetition (real time per iteration); with a single repetition, of
// that run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
                median_[name] = fastest_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                median_[name] = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                fastest_[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("%-40s %14s %14s  (target 1.30)\n", "ratio library / bare", "of medians",
                    "of fastest");
        ratio("new cell on a full table", "InsertRecord_NewCellOnFullTable", "Bare_PreparedInsert");
        ratio("existing cell", "InsertRecord_ExistingCell", "Bare_PreparedUpdate");
        ratio("existing cell, same second", "InsertRecord_ExistingCellSameSecond",
              "Bare_PreparedUpdateSameSecond");
        ratio("(reference) insertion, trim apart", "Bare_InsertThenTrim", "Bare_PreparedInsert");
    }

private:
    using Times = std::map<std::string, double>;

    static double of(const Times& times, const std::string& ours, const std::string& bare) {
        auto a = times.find(ours);
        auto b = times.find(bare);
        if (a == times.end() || b == times.end()) return 0.0;
        return a->second / b->second;
    }
    void ratio(const char* what, const std::string& ours, const std::string& bare) {
        std::printf("%-40s %14.2f %14.2f\n", what, of(median_, ours, bare),
                    of(fastest_, ours, bare));
    }

    Times median_;
    Times fastest_;
};

}  // namespace

int main(int argc, char** argv) {
    // Disk timings drift with whatever else the machine is doing: by default repeat each
    // benchmark, interleaved with the others, and compare medians. Flags given override these.
    std::vector<char*> args{argv[0]};
    std::string repetitions = "--benchmark_repetitions=10";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    args.push_back(repetitions.data());
    args.push_back(interleaving.data());
    args.insert(args.end(), argv + 1, argv + argc);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
