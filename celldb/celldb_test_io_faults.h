#pragma once
// I/O faults for the cell database's tests, injected where SQLite meets the system: its unix
// file layer's own system-call hooks (sqlite3_vfs xSetSystemCall) for writes and opens, and an
// interposed fdatasync/fsync for the syncs that layer makes directly. Only files under one
// directory (the test's) are touched; everything else, and everything while no fault is armed,
// goes to the system unchanged.
#include <filesystem>

namespace ravelin::testing {

class SqliteIoFaults {
public:
    // Takes over SQLite's write and open calls; faults apply to files under `directory`.
    explicit SqliteIoFaults(std::filesystem::path directory);
    ~SqliteIoFaults();
    SqliteIoFaults(const SqliteIoFaults&) = delete;
    SqliteIoFaults& operator=(const SqliteIoFaults&) = delete;

    // The `nth` write (1-based, counted from now) fails with `error`; with `persistent` every
    // later write fails too, as on a full disk.
    void fail_write(int nth, int error, bool persistent);
    // The `nth` sync of a file (not of a directory) fails with `error`.
    void fail_sync(int nth, int error);
    // Opening a file for writing fails with EACCES, as for a file the process may only read.
    void refuse_writable_open();
    // Ends every fault; true if an armed write or sync fault was hit since it was armed.
    bool clear();
};

}  // namespace ravelin::testing
