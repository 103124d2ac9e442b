#include "cell_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "celldb_log.h"
#include "ravelin.h"
#include "sqlite_handles.h"
#include "statement_runner.h"

extern "C" {
char database_file[256] = "/data/ravelin/cellid_base.db";
}

namespace ravelin {
namespace {

constexpr const char kCreateTable[] =
    "create table members(cellid INTEGER,freq INTEGER,use_date DATE,param TEXT);";

struct ModuleState {
    Connection connection;
    StatementCache statements;   // finalized before the connection closes
    const char* path = nullptr;  // the path in use; points at database_file once opened
    int record_exist = 0;
};

ModuleState state;

// An existing file of no bytes holds no database yet (SQLite takes it for an empty one): an
// earlier opening created it and then failed to create the table (out of memory, a full disk).
// It gets the table now, as a new file does; otherwise that one failure would leave the
// database without its table for good, since an existing file is not checked.
bool holds_no_database(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0;
}

}  // namespace

sqlite3* connection() {
    return state.connection.get();
}

StatementUse cached_statement(const char* sql, int* result) {
    return state.statements.use(state.connection.get(), sql, result);
}

int record_exist_flag() {
    return state.record_exist;
}
void store_record_exist_flag(int value) {
    state.record_exist = value;
}

int close_database() {
    state.record_exist = 0;
    if (!state.connection) return 0;
    state.statements.clear();
    int result = sqlite3_close(state.connection.get());
    if (result == SQLITE_OK) (void)state.connection.release();
    return result;
}

int open_database() {
    // A second open without a close would otherwise leave the first connection open and
    // unreachable; closing it first also lets a changed path take effect.
    if (state.connection && close_database() != SQLITE_OK) return -1;
    state.path = database_file;
    state.record_exist = 0;

    bool exists = access(state.path, F_OK) == 0;
    bool needs_table = !exists || holds_no_database(state.path);
    if (!exists) log_debug("not exist this file!\nI will create this file!\n");
    sqlite3* opened = nullptr;
    int result = sqlite3_open(state.path, &opened);
    Connection candidate(opened);  // sqlite3_open may hand out a handle even when it fails
    if (result != SQLITE_OK) {
        log_debug(exists ? "open db error! ret:%d\n" : "create db error! ret:%d\n", -1);
        return -1;
    }
    state.connection = std::move(candidate);
    if (needs_table) run_statement(kCreateTable, nullptr);
    return 0;
}

int set_database_path(const char* path) {
    if (path == nullptr) return -1;
    std::size_t length = strnlen(path, sizeof database_file);
    if (length >= sizeof database_file) return -1;
    // memmove: the caller may hand in a text that lies in database_file itself.
    std::memmove(database_file, path, length + 1);
    return 0;
}

}  // namespace ravelin
