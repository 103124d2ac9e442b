#ifndef RAVELIN_RAVELIN_H
#define RAVELIN_RAVELIN_H
/*
 * libravelin: a small SQLite database of radio cells. Each cell is the pair (cell id, frequency);
 * the table "members" keeps one row per cell with the date and time of its last use (UTC, text
 * "YYYY-MM-DD HH:MM:SS") and a parameter text, and is held to the 40 most recently used cells.
 *
 * One connection per process, opened by init_db and closed by close_db. Calls must not overlap:
 * the connection, the path in use and the record-exist flag are process-wide and unlocked.
 *
 * Diagnostics go to the Android log at debug priority without a tag. Statement failures are
 * logged and otherwise ignored: the statement functions return 0 whatever happened.
 */

#ifndef RAVELIN_API
#define RAVELIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A row callback, in the form of SQLite's exec callback: context (always NULL here), column
 * count, column texts (NULL for an SQL NULL), column names. A non-zero result aborts the
 * statement. The texts are valid only during the call. */
typedef int (*ravelin_row_callback)(void* context, int columns, char** texts, char** names);

/* The database file opened by the next init_db; writable, initially
 * "/data/ravelin/cellid_base.db". */
RAVELIN_API extern char database_file[256];

/* Copies path into database_file for the next init_db. Returns 0, or -1 (database_file unchanged)
 * when path is NULL or 256 characters or longer. */
RAVELIN_API int set_db_path(const char* path);

/* Opens database_file, creating it and its table when the file does not exist yet. A connection
 * that is still open is closed first, so that a changed path takes effect. Returns 0 when the
 * database is open, -1 when it cannot be opened. */
RAVELIN_API int init_db(void);

/* Closes the connection. Returns 0 when none was open, else SQLite's result of closing it. */
RAVELIN_API int close_db(void);

/* Clears the record-exist flag, then runs sql (one or more statements), calling callback (may be
 * NULL) for each result row. Returns 0. */
RAVELIN_API int execute_sql(const char* sql, ravelin_row_callback callback);

/* Runs "select * from members" through execute_sql. Returns 0. */
RAVELIN_API int list_all_records(ravelin_row_callback callback);

/* sqlite3_get_table on the open connection with these arguments, and its result code. The caller
 * frees *result with sqlite3_free_table and *error_message (may be NULL) with sqlite3_free. */
RAVELIN_API int user_get_table(const char* sql, char*** result, int* rows, int* columns,
                               char** error_message);

/* Records the use of a cell: refreshes the date of an existing (cellid, freq) row, or inserts a
 * new row with param (stored as given; NULL stores SQL NULL) and trims the table to the 40 most
 * recently used rows. Sets the record-exist flag when the cell existed. Returns 0. */
RAVELIN_API int insert_record(int cellid, int freq, const char* param);

/* Deletes the rows of (cellid, freq). Returns 0. */
RAVELIN_API int delete_record(int cellid, int freq);

/* Runs the selection of every row of cellid through execute_sql with callback. Returns 0. */
RAVELIN_API int search_record(int cellid, ravelin_row_callback callback);

/* The record-exist flag. */
RAVELIN_API int record_exist(void);

/* Stores value in the record-exist flag; for row callbacks that report a hit. */
RAVELIN_API void set_record_exist_flag(int value);

#ifdef __cplusplus
}
#endif

#endif /* RAVELIN_RAVELIN_H */
