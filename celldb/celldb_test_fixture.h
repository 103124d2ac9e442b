#pragma once
// The fixture of the library's tests: a fresh temporary directory whose "cells.db" is the
// database path, a capture of the log lines, and an independent SQLite connection to look at
// what the file holds.
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "ravelin.h"

namespace ravelin::testing {

using Rows = std::vector<std::vector<std::string>>;

// A line as the library writes it: debug priority, no tag.
inline addons::testing::LogRecord debug_line(std::string text) {
    return addons::testing::log_record(ANDROID_LOG_DEBUG, nullptr, std::move(text));
}

// The line every failed statement logs.
inline addons::testing::LogRecord statement_failure(const std::string& error) {
    return debug_line("Execute sql error, error_msg:" + error + "\n");
}

class CellDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens the database file (creating it), expecting success, and forgets the lines logged.
    void open();
    // Rows `count` cells through execute_sql: cell i (1..count) has freq 100+i and the date
    // 2020-01-01 00:00 plus i minutes, so cell 1 is the oldest; param "seed<i>".
    void seed_cells(int count);
    // Runs sql on a connection of its own to `file` (the database file by default); every value
    // as text, "NULL" for a null.
    Rows query(const std::string& sql) const;
    Rows query(const std::filesystem::path& file, const std::string& sql) const;
    // How many of this process's descriptors are open on `file`.
    static int descriptors_open_on(const std::filesystem::path& file);

    std::filesystem::path dir_;
    std::filesystem::path file_;
    addons::testing::LogCapture log_;
};

}  // namespace ravelin::testing
