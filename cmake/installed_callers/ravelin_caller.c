/* A native caller of the installed libravelin: records a cell in a new database file (the
 * argument) and reads it back. */
#include <stdio.h>

#include "ravelin.h"

static int rows;

static int count_row(void* context, int columns, char** texts, char** names) {
    (void)context;
    (void)columns;
    (void)texts;
    (void)names;
    ++rows;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2 || set_db_path(argv[1]) != 0 || init_db() != 0) return 1;
    insert_record(4021, 1950, "caller");
    search_record(4021, count_row);
    close_db();
    if (rows != 1) return 1;
    printf("ravelin caller: %d\n", rows);
    return 0;
}
