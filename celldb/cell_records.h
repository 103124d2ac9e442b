#pragma once
// The cell records: recording a cell's use (insert or refresh, then trim to capacity), deleting
// and looking up cells.
#include "statement_runner.h"

namespace ravelin {

// How many cells the table keeps: the ones with the latest use_date.
constexpr int kCapacity = 40;

// Clears the record-exist flag, then runs sql with callback.
void execute_caller_sql(const char* sql, RowCallback callback);

void record_cell_use(int cellid, int freq, const char* param);
void delete_cell(int cellid, int freq);
void search_cell(int cellid, RowCallback callback);
void list_cells(RowCallback callback);

}  // namespace ravelin
