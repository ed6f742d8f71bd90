/*
** Typed row access: count, select, insert, update and delete row buffers of any table of the
** configuration database by its table_type code.  On top of the record store this checks row
** sizes, sets the row_size word of returned rows, lets the database assign inserted ids,
** routes USER and LIFT rows through the user and lift rules, protects user "Admin" from
** deletion and reports every change through the change hooks.  Each operation holds the
** transaction lock for its whole duration, its hooks included.
*/
#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/dbhook.h"

namespace {

uint32_t row_size_word(const void *row) { return rowdb_get<uint32_t>(row, ROWDB_ROW_SIZE_OFFSET); }

}  // namespace

const char *cfgdb_config_table_name(int code) {
  const rowdb_table *t = cfgdb_config_table(code);
  return t ? t->name : nullptr;
}

uint32_t cfgdb_row_size(int code) {
  const CfgdbCode *c = cfgdb_code_entry(code);
  if (c == nullptr) return 0;
  return c->config != nullptr ? c->config->row_size : c->runtime_row_size;
}

int cfgdb_count_rows(int code, int *count) {
  const rowdb_table *t = cfgdb_config_table(code);
  if (!t) return 1;
  CfgdbTxGuard guard;
  if (count && !guard.refused()) {
    int n = 0;
    if (rowdb_count(&cfgdb_handle, t->name, nullptr, &n) == 0) *count = n;
  }
  return 0;
}

int cfgdb_select_rows_where(int code, const char *where, int limit, int offset, void **rows,
                            int *count, int *total, int *row_size) {
  const rowdb_table *t = cfgdb_config_table(code);
  if (!t) return 0;
  *row_size = (int)t->row_size;
  CfgdbTxGuard guard;
  if (guard.refused()) return 1;
  rowdb_select_typed(&cfgdb_handle, t->name, t->row_size, where, limit, offset, rows, count, total);
  return 1;
}

int cfgdb_select_rows(int code, int limit, int offset, void **rows, int *count, int *total,
                      int *row_size) {
  return cfgdb_select_rows_where(code, nullptr, limit, offset, rows, count, total, row_size);
}

int cfgdb_select_by_id(int code, int id, void **rows, int *row_size) {
  if (id == 0) return 0;
  const rowdb_table *t = cfgdb_config_table(code);
  if (!t) return 0;
  *row_size = (int)t->row_size;
  CfgdbTxGuard guard;
  if (guard.refused()) return 1;
  rowdb_select_typed_by_id(&cfgdb_handle, t->name, t->row_size, id, rows);
  return 1;
}

int cfgdb_row_get_id(int code, const void *row) {
  (void)code;
  return rowdb_get32(row, ROWDB_ID_OFFSET);
}

void cfgdb_row_set_id(int code, void *row, int id) {
  (void)code;
  rowdb_put32(row, ROWDB_ID_OFFSET, id);
}

int cfgdb_insert_row(int code, void *row, int *new_id) {
  CfgdbTxGuard guard;  // from the count to the hooks
  if (guard.refused()) return 0;
  /* A count that cannot be read (failed query, or a code without a table here) stays at -1,
  ** which the unsigned comparison refuses like a full table. */
  int count = -1;
  cfgdb_count_rows(code, &count);
  if ((uint32_t)count > CFGDB_MAX_ROWS) return 0;

  int old_id = rowdb_get32(row, ROWDB_ID_OFFSET);
  rowdb_put32(row, ROWDB_ID_OFFSET, 0);

  if (code == TT_USER || code == TT_LIFT) {
    uint32_t size = code == TT_USER ? CFGDB_USER_ROW_SIZE : CFGDB_LIFT_ROW_SIZE;
    if (row_size_word(row) != size) return 0;
    int rc = code == TT_USER ? cfgdb_add_user(row) : cfgdb_add_lift(row);
    if (rc != 0) return 0;
    int id = rowdb_get32(row, ROWDB_ID_OFFSET);
    if (new_id) *new_id = id;
    dbhook_id_map_update(code, DBHOOK_ID_INSERTED, old_id, id);
    return 1;
  }

  const rowdb_table *t = cfgdb_config_table(code);
  if (!t || row_size_word(row) != t->row_size) return 0;
  int id = 0;
  if (rowdb_insert(&cfgdb_handle, t->name, row, &id) != 0) return 0;
  if (new_id) *new_id = id;
  rowdb_put32(row, ROWDB_ID_OFFSET, id);
  dbhook_id_map_update(code, DBHOOK_ID_INSERTED, old_id, id);
  dbhook_changed(id, code, DBHOOK_OP_INSERT);
  return 1;
}

int cfgdb_update_row(int code, void *row, int notify) {
  CfgdbTxGuard guard;  // the resolving hook included
  if (guard.refused()) return 0;
  int id = rowdb_get32(row, ROWDB_ID_OFFSET);
  if (id < 0) {
    int resolved = dbhook_resolve_row_id(code, id);
    if (resolved != 0) rowdb_put32(row, ROWDB_ID_OFFSET, resolved);
  }

  if (code == TT_USER) {
    if (row_size_word(row) != CFGDB_USER_ROW_SIZE) return 0;
    return cfgdb_update_user(row) == 0 ? 1 : 0;
  }
  if (code == TT_LIFT) {
    if (row_size_word(row) != CFGDB_LIFT_ROW_SIZE) return 0;
    return cfgdb_update_lift(row) == 0 ? 1 : 0;
  }

  const rowdb_table *t = cfgdb_config_table(code);
  if (!t || row_size_word(row) != t->row_size) return 0;
  if (rowdb_update(&cfgdb_handle, t->name, row) != 0) return 0;
  if (notify == 1) dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), code, DBHOOK_OP_UPDATE);
  return 1;
}

int cfgdb_update_row_notify(int code, void *row) { return cfgdb_update_row(code, row, 1); }

int cfgdb_update_row_quiet(int code, void *row) { return cfgdb_update_row(code, row, 0); }

int cfgdb_delete_row(int code, int id) {
  if (id == 0) return 0;
  if (code == TT_USER && id == CFGDB_ADMIN_ID) return 0; /* "Admin" is never deleted */
  CfgdbTxGuard guard;                                    // the resolving hook included
  if (guard.refused()) return 0;
  if (id < 0) {
    int resolved = dbhook_resolve_row_id(code, id);
    if (resolved != 0) id = resolved;
    /* A provisional id must not reach "Admin" either. */
    if (code == TT_USER && id == CFGDB_ADMIN_ID) return 0;
  }
  const rowdb_table *t = cfgdb_config_table(code);
  if (!t) return 0;
  /* A delete never runs without its condition: no list, no delete. */
  rowdb_cond *conds = rowdb_id_condition(id);
  if (!conds) return 0;
  int rc = rowdb_delete(&cfgdb_handle, t->name, conds);
  rowdb_cond_free(conds);
  if (rc != 0) return 0;
  dbhook_id_map_update(code, DBHOOK_ID_DELETED, id, 0);
  dbhook_changed(id, code, DBHOOK_OP_DELETE);
  return 1;
}
