// The C interface of the library: thin wrappers over the module. No exception crosses them: SQLite
// and liblog are C, and the one allocation that could throw (StatementCache) turns it into a
// result code.
#include <sqlite3.h>

#include "cell_database.h"
#include "cell_records.h"
#include "ravelin.h"

extern "C" {

int set_db_path(const char* path) {
    return ravelin::set_database_path(path);
}

int init_db(void) {
    return ravelin::open_database();
}

int close_db(void) {
    return ravelin::close_database();
}

int execute_sql(const char* sql, ravelin_row_callback callback) {
    ravelin::execute_caller_sql(sql, callback);
    return 0;
}

int list_all_records(ravelin_row_callback callback) {
    ravelin::list_cells(callback);
    return 0;
}

int user_get_table(const char* sql, char*** result, int* rows, int* columns, char** error_message) {
    if (result == nullptr) return SQLITE_MISUSE;
    sqlite3* db = ravelin::connection();
    if (db == nullptr) {
        // What sqlite3_get_table leaves behind on a failure, without handing it a null handle.
        *result = nullptr;
        if (rows != nullptr) *rows = 0;
        if (columns != nullptr) *columns = 0;
        if (error_message != nullptr) *error_message = nullptr;
        return SQLITE_MISUSE;
    }
    return sqlite3_get_table(db, sql, result, rows, columns, error_message);
}

int insert_record(int cellid, int freq, const char* param) {
    ravelin::record_cell_use(cellid, freq, param);
    return 0;
}

int delete_record(int cellid, int freq) {
    ravelin::delete_cell(cellid, freq);
    return 0;
}

int search_record(int cellid, ravelin_row_callback callback) {
    ravelin::search_cell(cellid, callback);
    return 0;
}

int record_exist(void) {
    return ravelin::record_exist_flag();
}

void set_record_exist_flag(int value) {
    ravelin::store_record_exist_flag(value);
}

}  // extern "C"
