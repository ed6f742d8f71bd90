/*
** Users and lifts: the USER and LIFT writers behind the typed row access (with the username,
** password and "Admin" rules), the lookups of a user by id or name and of a lift by serial number,
** the password change and the reset of the built-in user "Admin".  They run inside or outside a
** configuration transaction, each holding the transaction lock for its whole duration.
*/
#include <stdlib.h>
#include <string.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/dbhook.h"

namespace {

/* A copy of a text field that is terminated even when the field is full. */
template <int N>
struct FieldText {
  char s[N + 1];
  FieldText(const void *row, int offset) {
    memcpy(s, (const char *)row + offset, N);
    s[N] = '\0';
  }
};

/* The -1 of a count that could not be read compares above the limit, like a full table. */
bool table_full(int code) {
  int count = -1;
  cfgdb_count_rows(code, &count);
  return (uint32_t)count > CFGDB_MAX_ROWS;
}

/* Username, password and "Admin" rules shared by the user insert and update. */
int check_user_rules(const void *row) {
  FieldText<CFGDB_USER_USERNAME_SIZE> username(row, CFGDB_USER_USERNAME);
  FieldText<CFGDB_USER_PASSWORD_SIZE> password(row, CFGDB_USER_PASSWORD);
  if (cfgdb_check_username(username.s) != 0) return CFGDB_USER_BAD_NAME;
  if (cfgdb_check_password(password.s) != 0) return CFGDB_PWD_BAD;
  if (rowdb_get32(row, ROWDB_ID_OFFSET) == CFGDB_ADMIN_ID) {
    if (memcmp(username.s, CFGDB_ADMIN_USERNAME, sizeof CFGDB_ADMIN_USERNAME) != 0)
      return CFGDB_USER_RULE_OR_UPDATE;
    if ((rowdb_get32(row, CFGDB_USER_FLAGS) & 1) == 0) return CFGDB_USER_RULE_OR_UPDATE;
  }
  return 0;
}

/* rowdb_insert of `row` into `table`, the new id stored into the row's own id word. */
int insert_with_id(const char *table, void *row) {
  int id = rowdb_get32(row, ROWDB_ID_OFFSET);
  int rc = rowdb_insert(&cfgdb_handle, table, row, &id);
  rowdb_put32(row, ROWDB_ID_OFFSET, id);
  return rc;
}

}  // namespace

int cfgdb_get_user_by_id(int id, void **rows, int *count) {
  CfgdbTxGuard guard;
  if (guard.refused()) {
    if (count) *count = 0;
    return 1;
  }
  rowdb_cond *conds = rowdb_id_condition(id);
  if (!conds) {
    if (count) *count = 0;
    return 1;
  }
  int n = 0;
  int rc;
  if (rows) {
    void *block = nullptr;
    rc = rowdb_select(&cfgdb_handle, "USER", conds, &block, &n, 0, 0);
    if (rc == 0) {
      if (block) rowdb_set_row_sizes(block, n, CFGDB_USER_ROW_SIZE);
      *rows = block;
    }
  } else {
    rc = rowdb_count(&cfgdb_handle, "USER", conds, &n);
  }
  rowdb_cond_free(conds);
  if (count) *count = rc == 0 ? n : 0;
  return rc;
}

void *cfgdb_find_user_by_name(const char *username) {
  if (username == nullptr) return nullptr;
  CfgdbTxGuard guard;
  if (guard.refused()) return nullptr;
  rowdb_cond *conds = rowdb_eq_condition("username", username);
  if (conds == nullptr) return nullptr;
  void *rows = nullptr;
  int count = 0;
  int rc = rowdb_select(&cfgdb_handle, "USER", conds, &rows, &count, 0, 0);
  rowdb_cond_free(conds);
  if (rc != 0) return nullptr;
  if (count > 0 && rows != nullptr) return rows;
  free(rows);
  return nullptr;
}

int cfgdb_add_user(void *row) {
  if (!row) return CFGDB_USER_NO_ROW;
  CfgdbTxGuard guard;
  if (guard.refused() || table_full(TT_USER)) return CFGDB_USER_NO_ROW;
  int rc = check_user_rules(row);
  if (rc != 0) return rc;
  if (insert_with_id("USER", row) != 0) return CFGDB_USER_INSERT_FAILED;
  dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), TT_USER, DBHOOK_OP_INSERT);
  return 0;
}

int cfgdb_update_user(void *row) {
  if (!row) return CFGDB_USER_NO_ROW;
  CfgdbTxGuard guard;
  if (guard.refused()) return CFGDB_USER_RULE_OR_UPDATE;
  int rc = check_user_rules(row);
  if (rc != 0) return rc;
  if (rowdb_update(&cfgdb_handle, "USER", row) != 0) return CFGDB_USER_RULE_OR_UPDATE;
  dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), TT_USER, DBHOOK_OP_UPDATE);
  return 0;
}

void *cfgdb_find_lift_by_sn_num(const char *sn_num) {
  if (!sn_num) return nullptr;
  rowdb_cond *conds = rowdb_eq_condition("sn_num", sn_num);
  if (!conds) return nullptr;
  void *block = nullptr;
  int n = 0;
  CfgdbTxGuard guard;
  if (guard.refused()) {
    rowdb_cond_free(conds);
    return nullptr;
  }
  int rc = rowdb_select(&cfgdb_handle, "LIFT", conds, &block, &n, 0, 0);
  rowdb_cond_free(conds);
  if (rc != 0) return nullptr;
  if (n != 1 || !block) {
    free(block);
    return nullptr;
  }
  rowdb_set_row_sizes(block, 1, CFGDB_LIFT_ROW_SIZE);
  return block;
}

int cfgdb_add_lift(void *row) {
  if (!row) return CFGDB_USER_NO_ROW;
  CfgdbTxGuard guard;
  if (guard.refused() || table_full(TT_LIFT)) return CFGDB_USER_NO_ROW;
  if (insert_with_id("LIFT", row) != 0) return CFGDB_LIFT_INSERT_FAILED;
  dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), TT_LIFT, DBHOOK_OP_INSERT);
  return 0;
}

int cfgdb_update_lift(void *row) {
  if (!row) return CFGDB_USER_NO_ROW;
  CfgdbTxGuard guard;
  if (guard.refused() || rowdb_update(&cfgdb_handle, "LIFT", row) != 0)
    return CFGDB_LIFT_UPDATE_FAILED;
  dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), TT_LIFT, DBHOOK_OP_UPDATE);
  return 0;
}

int cfgdb_change_password(const char *old_password, const char *new_password, int user_id,
                          int mode) {
  if (user_id == 0) return CFGDB_PWD_NO_USER;
  if (!new_password || cfgdb_check_password(new_password) != 0) return CFGDB_PWD_BAD_NEW;
  if (mode != 2) return CFGDB_PWD_NO_USER;
  CfgdbTxGuard guard;  // from the read of the user to its write
  if (guard.refused()) return CFGDB_PWD_NO_USER;
  void *rows = nullptr;
  int count = 0;
  cfgdb_get_user_by_id(user_id, &rows, &count);
  if (!rows || count < 1) {
    free(rows);
    return CFGDB_PWD_NO_USER;
  }
  FieldText<CFGDB_USER_PASSWORD_SIZE> stored(rows, CFGDB_USER_PASSWORD);
  int rc;
  if (!old_password || strcmp(stored.s, old_password) != 0) {
    rc = CFGDB_PWD_BAD;
  } else {
    rowdb_put_text(rows, CFGDB_USER_PASSWORD, CFGDB_USER_PASSWORD_SIZE, new_password);
    if (rowdb_update(&cfgdb_handle, "USER", rows) != 0) {
      rc = CFGDB_USER_RULE_OR_UPDATE;
    } else {
      dbhook_changed(rowdb_get32(rows, ROWDB_ID_OFFSET), TT_USER, DBHOOK_OP_UPDATE);
      rc = 0;
    }
  }
  explicit_bzero(stored.s, sizeof stored.s);
  free(rows);
  return rc;
}

void *cfgdb_admin_row(void *row) {
  if (!row) {
    row = calloc(1, CFGDB_USER_ROW_SIZE);
    if (!row) return nullptr;
  }
  rowdb_put32(row, ROWDB_ROW_SIZE_OFFSET, CFGDB_USER_ROW_SIZE);
  rowdb_put32(row, ROWDB_ID_OFFSET, CFGDB_ADMIN_ID);
  rowdb_put_text(row, CFGDB_USER_USERNAME, CFGDB_USER_USERNAME_SIZE, CFGDB_ADMIN_USERNAME);
  rowdb_put_text(row, CFGDB_USER_PASSWORD, CFGDB_USER_PASSWORD_SIZE, CFGDB_ADMIN_DEFAULT_PASSWORD);
  rowdb_put32(row, CFGDB_USER_FLAGS, 1);
  return row;
}

int cfgdb_insert_admin_row(void *row) {
  int rc = insert_with_id("USER", row);
  dbhook_changed(rowdb_get32(row, ROWDB_ID_OFFSET), TT_USER, DBHOOK_OP_INSERT);
  return rc != 0 ? 1 : 0;
}

int cfgdb_reset_admin(void) {
  /* A default that breaks the password rules is never written. */
  if (cfgdb_admin_password_check() != 0) return 1;

  CfgdbTxGuard guard;  // from the lookup to the hook
  if (guard.refused()) return 1;
  void *found = cfgdb_find_user_by_name(CFGDB_ADMIN_USERNAME);
  bool existing = found != nullptr;
  void *row = cfgdb_admin_row(found);
  if (!row) return 1;
  /* The id the open gives DB_ADMIN in a new database, not looked up. */
  rowdb_put32(row, CFGDB_USER_ROLE, 1);

  int rc;
  if (!existing) {
    rc = cfgdb_insert_admin_row(row);
  } else {
    /* An "Admin" stored under another id, with no row of CFGDB_ADMIN_ID, is matched by no
    ** UPDATE: nothing was reset, which must not be reported as done.  The count is the
    ** connection's, so it is read before another statement can end there. */
    int changed = 0;
    {
      RowdbHandleLock lock(&cfgdb_handle);
      rc = rowdb_update(&cfgdb_handle, "USER", row);
      changed = rowdb_changes(&cfgdb_handle);
    }
    if (rc == 0 && changed == 0) rc = 1;
    dbhook_changed(CFGDB_ADMIN_ID, TT_USER, DBHOOK_OP_UPDATE);
  }
  explicit_bzero(row, CFGDB_USER_ROW_SIZE);
  free(row);
  return rc != 0 ? 1 : 0;
}
