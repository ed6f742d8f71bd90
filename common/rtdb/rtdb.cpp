/*
** Runtime database operations: recreate-and-open of runtime_db.db, typed row access by
** table_type for the eight runtime codes, and transactions guarded by a flag alone.  Every
** change is reported through dbhook_changed after its statement; nothing else is hooked.
*/
#include "rtdb/rtdb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The table_type map of both databases: the configuration database keeps it and shares it
// with this module, inside the data layer; it names the table of each runtime code.
#include "cfgdb/cfgdb_schema_private.h"
#include "cfgdb/dbhook.h"
#include "rowdb/rowdb_private.h"

rowdb_handle rtdb_handle;
int32_t rtdb_tx_active = 0;

namespace {

const char kDbName[] = "runtime_db";

/* The table of a runtime code, or NULL for every other value. */
const rowdb_table *runtime_table(int code) {
  const CfgdbCode *c = cfgdb_code_entry(code);
  if (c == nullptr || c->runtime == nullptr) return nullptr;
  for (int t = 0; t < ROWDB_MAX_TABLES && rtdb_description.tables[t]; t++) {
    const rowdb_table *table = rtdb_description.tables[t];
    if (strcmp(table->name, c->runtime) == 0) return table;
  }
  return nullptr;
}

}  // namespace

extern "C" {

int rtdb_open(void) {
  rowdb_close(&rtdb_handle); /* an open connection is replaced, not leaked */
  char file[64];
  snprintf(file, sizeof file, "%s.db", kDbName);
  unlink(file); /* a missing file is fine; a failed delete leaves the old file in use */
  return rowdb_open(&rtdb_handle, kDbName, &rtdb_description, ROWDB_OPEN_FILE) == 0 ? 0 : 1;
}

int rtdb_close(void) {
  rowdb_close(&rtdb_handle);
  return 0;
}

int rtdb_db_time(void) {
  int now = 0;
  if (rowdb_db_time(&rtdb_handle, &now) != 0) return 0;
  return now;
}

int rtdb_row_size(int code) { return (int)cfgdb_row_size(code); }

int rtdb_select_rows_where(int code, const char *where, int limit, int offset, void **rows,
                           int *count, int *total, int *row_size) {
  const rowdb_table *t = runtime_table(code);
  if (!t) return 0;
  if (row_size) *row_size = (int)t->row_size;
  rowdb_select_typed(&rtdb_handle, t->name, t->row_size, where, limit, offset, rows, count, total);
  return 1;
}

int rtdb_select_rows(int code, int limit, int offset, void **rows, int *count, int *total,
                     int *row_size) {
  return rtdb_select_rows_where(code, nullptr, limit, offset, rows, count, total, row_size);
}

int rtdb_select_by_id(int code, int id, void **rows, int *row_size) {
  if (id == 0) return 0;
  const rowdb_table *t = runtime_table(code);
  if (!t) return 0;
  if (row_size) *row_size = (int)t->row_size;
  rowdb_select_typed_by_id(&rtdb_handle, t->name, t->row_size, id, rows);
  return 1;
}

int rtdb_row_get_id(int code, const void *row) {
  (void)code;
  return rowdb_get32(row, ROWDB_ID_OFFSET);
}

void rtdb_row_set_id(int code, void *row, int id) {
  (void)code;
  rowdb_put32(row, ROWDB_ID_OFFSET, id);
}

int rtdb_insert_row(int code, void *row, int *new_id) {
  if (!row) return 0;
  rtdb_row_set_id(code, row, 0); /* before any test: the database assigns the id */
  const rowdb_table *t = runtime_table(code);
  if (!t || rowdb_get<uint32_t>(row, ROWDB_ROW_SIZE_OFFSET) != t->row_size) return 0;
  int id = 0;
  if (rowdb_insert(&rtdb_handle, t->name, row, &id) != 0) return 0;
  rtdb_row_set_id(code, row, id);
  if (new_id) *new_id = id;
  dbhook_changed(id, code, DBHOOK_OP_INSERT);
  return 1;
}

int rtdb_update_row(int code, void *row) {
  if (!row) return 0;
  const rowdb_table *t = runtime_table(code);
  if (!t || rowdb_get<uint32_t>(row, ROWDB_ROW_SIZE_OFFSET) != t->row_size) return 0;
  if (rowdb_update(&rtdb_handle, t->name, row) != 0) return 0;
  dbhook_changed(rtdb_row_get_id(code, row), code, DBHOOK_OP_UPDATE);
  return 1;
}

int rtdb_delete_row(int code, int id) {
  if (id == 0) return 0;
  const rowdb_table *t = runtime_table(code);
  if (!t) return 0;
  rowdb_cond *conds = rowdb_id_condition(id);
  /* An empty list is refused by the record store: no row goes without its condition. */
  int rc = rowdb_delete(&rtdb_handle, t->name, conds);
  rowdb_cond_free(conds);
  if (rc != 0) return 0;
  dbhook_changed(id, code, DBHOOK_OP_DELETE);
  return 1;
}

int rtdb_begin(void) {
  if (rtdb_tx_active != 0) return 1;
  rowdb_exec(&rtdb_handle, "BEGIN TRANSACTION", nullptr, nullptr);
  rtdb_tx_active = 1;
  return 0;
}

int rtdb_commit(void) {
  if (rtdb_tx_active != 1) return 1;
  rtdb_tx_active = 0;
  return rowdb_end_transaction(&rtdb_handle);
}

int rtdb_rollback(void) {
  if (rtdb_tx_active != 1) return 1;
  rowdb_exec(&rtdb_handle, "ROLLBACK TRANSACTION", nullptr, nullptr);
  rtdb_tx_active = 0;
  return 0;
}

} /* extern "C" */
