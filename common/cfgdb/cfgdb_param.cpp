/*
** Typed parameters: one PARAM row of name and value text per parameter, validated against a
** static definitions table, and the cfgdb_ accessors that bind five of them to the process-
** wide handle and report every successful set to the change hook.
*/
#include "cfgdb/cfgdb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/cfgdb_schema_private.h"
#include "platform/platform.h"

// Each entry holds a name, type, default text and an inclusive min and max; the scans stop at the
// entry with an empty name, so new parameters must go above it.
const param_def param_defs[] = {
    {"log_level", PARAM_INT, "3", 0, 5},
    // Read through atoi as 0 on purpose: a database stored without db_version receives 0 at
    // its first open and is upgraded there once.
    {"db_version", PARAM_INT, "0x931446f8", INT32_MIN, INT32_MAX},
    {"listen_port", PARAM_INT, "7008", 1, 65535},
    {"max_user_tcp_con", PARAM_INT, "2", 1, 65535},
    {"max_lift_tcp_con", PARAM_INT, "2", 0, 65535},
    {"max_communicator_tcp_con", PARAM_INT, "16", 1, 65535},
    {"", PARAM_INT, "", 0, 0},
};

namespace {

// PARAM row buffer layout.
constexpr int kParamRowSize = cfgdb_table_param.row_size;
// Offsets and size are taken from the PARAM schema at compile time, so a change of the column
// layout moves them with it.
constexpr int kParamName = rowdb_column_of(cfgdb_table_param, "name").offset;
constexpr int kParamValue = rowdb_column_of(cfgdb_table_param, "value").offset;
constexpr int kParamTextSize = rowdb_column_of(cfgdb_table_param, "value").size;
static_assert(rowdb_column_of(cfgdb_table_param, "name").size == kParamTextSize,
              "PARAM's name and value are fields of one size");

// Selects the PARAM rows named `name`.  0 with *rows (may be NULL) and *count; 1 on failure.
int select_param(rowdb_handle *h, const char *name, void **rows, int *count) {
  rowdb_cond *conds = rowdb_eq_condition("name", name);
  if (conds == nullptr) return 1;
  int rc = rowdb_select(h, "PARAM", conds, rows, count, 0, 0);
  rowdb_cond_free(conds);
  return rc;
}

// Passes on param_set_int's codes, with the hook called only on 0; for example, a log_level of 7
// fails the 0..5 range, returns 4 and changes and reports nothing.
int set_and_notify(const char *name, int value, int code) {
  CfgdbTxGuard guard;  // the hook included
  if (guard.refused()) return 1;
  rowdb_clear_error();  // a failed write leaves its reason
  int rc = param_set_int(&cfgdb_handle, name, value);
  if (rc == 0) dbhook_changed(code, TT_PARAM, DBHOOK_OP_UPDATE);
  return rc;
}

}  // namespace

// Linear scan by exact name; a NULL or unknown name gives NULL, which callers turn into code 2.
const param_def *param_find_definition(const char *name) {
  if (name == nullptr) return nullptr;
  for (const param_def *d = param_defs; d->name[0] != 0; d++)
    if (strcmp(d->name, name) == 0) return d;
  return nullptr;
}

// Returns 2 for a name outside the table, 0 for exactly one row, and 1 for a bad buffer, a failed
// select, no row or several rows. Text longer than out_size-1 is cut short: "7008" into a buffer
// of 3 gives "70".
int param_get_text(rowdb_handle *h, const char *name, char *out, int out_size) {
  if (param_find_definition(name) == nullptr) return 2;
  if (out == nullptr || out_size < 1) return 1;
  // The guard is asked for only on the process-wide handle; other handles, such as a snapshot's,
  // are read without it.
  CfgdbTxGuard guard(h == &cfgdb_handle);
  if (guard.refused()) return 1;
  void *rows = nullptr;
  int count = 0;
  if (select_param(h, name, &rows, &count) != 0) return 1;
  int rc = 1;
  if (count == 1 && rows != nullptr) {
    const char *value = static_cast<const char *>(rows) + kParamValue;
    // strnlen keeps the read inside the field when the stored text fills it with no terminating
    // zero.
    size_t len = strnlen(value, kParamTextSize);
    if (len > static_cast<size_t>(out_size - 1)) len = out_size - 1;
    memcpy(out, value, len);
    out[len] = 0;
    rc = 0;
  }
  free(rows);
  return rc;
}

// Does not check the definitions table; the typed setters do that before calling it.
int param_store_value(rowdb_handle *h, const char *name, const char *value) {
  if (name == nullptr || value == nullptr) return 1;
  CfgdbTxGuard guard(h == &cfgdb_handle);  // from the read of the row to its write
  if (guard.refused()) return 1;
  void *rows = nullptr;
  int count = 0;
  if (select_param(h, name, &rows, &count) != 0) count = 0;  // a failed select: insert
  int rc;
  if (count == 1 && rows != nullptr) {
    unsigned char *row = static_cast<unsigned char *>(rows);
    rowdb_put_text(row, kParamValue, kParamTextSize, value);
    rc = rowdb_update(h, "PARAM", row) == 0 ? 0 : 1;
  } else if (count == 0) {
    // Zeroed first so the bytes after each text field are zero in the inserted row.
    unsigned char row[kParamRowSize] = {0};
    rowdb_put_text(row, kParamName, kParamTextSize, name);
    rowdb_put_text(row, kParamValue, kParamTextSize, value);
    rc = rowdb_insert(h, "PARAM", row, nullptr) == 0 ? 0 : 1;
  } else {
    rc = 1;  // several rows of one name: refuse to guess which one is meant
  }
  free(rows);
  return rc;
}

// Returns 2 for an unknown name, 3 for a non-text parameter, 1 for NULL text and 4 for a bad
// length. A negative min counts as 0 and a negative max refuses every text; with min 2 and max 32,
// "a" gives 4.
int param_set_text(rowdb_handle *h, const char *name, const char *text) {
  const param_def *d = param_find_definition(name);
  if (d == nullptr) return 2;
  if (d->type != PARAM_TEXT) return 3;
  if (text == nullptr) return 1;
  size_t len = strlen(text);
  if (len < static_cast<size_t>(d->min < 0 ? 0 : d->min) ||
      (d->max < 0 || len > static_cast<size_t>(d->max)))
    return 4;
  return param_store_value(h, name, text);
}

int param_get_int(rowdb_handle *h, const char *name, int *value) {
  char text[256];
  if (param_get_text(h, name, text, sizeof text) != 0) return 1;
  // A NULL value still returns 0, so this call doubles as a test that the row exists and can be
  // read.
  if (value != nullptr) *value = platform_atoi_sat(text);
  return 0;
}

int param_set_int(rowdb_handle *h, const char *name, int value) {
  const param_def *d = param_find_definition(name);
  if (d == nullptr) return 2;
  if (d->type != PARAM_INT) return 3;
  // Bounds are inclusive: listen_port accepts 1 and 65535 and returns 4 for 0.
  if (value < d->min || value > d->max) return 4;
  char text[16];
  // 16 bytes hold any int in decimal, the longest being "-2147483648" plus its terminator.
  snprintf(text, sizeof text, "%d", value);
  return param_store_value(h, name, text);
}

// Writes a default only where the read fails, so existing rows keep their values; a failed write
// is ignored and the result is always 0.
int param_apply_defaults(rowdb_handle *h) {
  for (const param_def *d = param_defs; d->name[0] != 0; d++) {
    if (d->type == PARAM_INT) {
      int value;
      if (param_get_int(h, d->name, &value) != 0)
        param_set_int(h, d->name, platform_atoi_sat(d->default_text));
    } else {
      char text[256];
      if (param_get_text(h, d->name, text, sizeof text) != 0)
        param_set_text(h, d->name, d->default_text);
    }
  }
  return 0;
}

int cfgdb_get_log_level(int *value) { return param_get_int(&cfgdb_handle, "log_level", value); }
int cfgdb_set_log_level(int value) {
  return set_and_notify("log_level", value, PARAM_CODE_LOG_LEVEL);
}

int cfgdb_get_db_version(int *value) { return param_get_int(&cfgdb_handle, "db_version", value); }

int cfgdb_get_listen_port(int *value) { return param_get_int(&cfgdb_handle, "listen_port", value); }

// Also gives 1 when the read fails for several rows of that name or a failed select, not only when
// the row is absent.
int cfgdb_listen_port_missing(void) {
  int value;
  return cfgdb_get_listen_port(&value) != 0 ? 1 : 0;
}

// Refuses while the listen_port row is missing, so this setter only changes a row and never
// creates one; param_apply_defaults is what creates it.
int cfgdb_set_listen_port(int value) {
  CfgdbTxGuard guard;  // from the check to the hook
  if (guard.refused()) return 1;
  rowdb_clear_error();
  if (cfgdb_listen_port_missing()) return 1;
  return set_and_notify("listen_port", value, PARAM_CODE_LISTEN_PORT);
}

int cfgdb_get_max_user_tcp_con(int *value) {
  return param_get_int(&cfgdb_handle, "max_user_tcp_con", value);
}
int cfgdb_set_max_user_tcp_con(int value) {
  return set_and_notify("max_user_tcp_con", value, PARAM_CODE_MAX_USER_TCP_CON);
}

int cfgdb_get_max_user_tcp_con2(int *value) {
  return param_get_int(&cfgdb_handle, "max_user_tcp_con", value);
}
int cfgdb_set_max_user_tcp_con2(int value) {
  return set_and_notify("max_user_tcp_con", value, PARAM_CODE_MAX_USER_TCP_CON2);
}

int cfgdb_get_max_lift_tcp_con(int *value) {
  return param_get_int(&cfgdb_handle, "max_lift_tcp_con", value);
}
int cfgdb_set_max_lift_tcp_con(int value) {
  return set_and_notify("max_lift_tcp_con", value, PARAM_CODE_MAX_LIFT_TCP_CON);
}
