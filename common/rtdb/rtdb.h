/*
** Runtime database: the server's volatile state (connections, tunnels, notifications, SIP line
** states, checking-call processors, storage roots, task states) in "runtime_db.db" in the
** current directory, thrown away and created afresh by every rtdb_open.  Typed row access by
** table_type code on one process-wide handle, twin of the configuration database's, for the
** eight runtime codes only: 7, 11, 12, 14, 16, 17, 20 and 37 (compared as unsigned, so negative
** values are refused too).  No command of the tool opens it; it is offered to a hosting process.
**
** THREAD SAFETY: no operation takes a lock of its own (the record store's insert lock apart).
** rtdb_tx_active is a plain flag that refuses a nested begin but keeps no other thread out of an
** open transaction: a host using several threads serialises its transactions itself.
*/
#ifndef ORVO_RTDB_H
#define ORVO_RTDB_H

#include <stdint.h>

#include "rowdb/rowdb.h"
#include "cfgdb/cfgdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The schema "runtime_db": 8 tables in creation order (CONNECTION, TUNNEL, NOTIFICATION,
** LINE_STATE, LINES_STATE, CHECKING_CALL_PROCESSOR, FS_ROOT, TASK_STATE), ended by NULL.
** CHECKING_CALL_PROCESSOR.p_struct_pointer is a 4-byte column: it cannot hold a 64-bit pointer. */
extern const rowdb_description rtdb_description;

/* The process-wide handle: closed until rtdb_open succeeds and after rtdb_close. */
extern rowdb_handle rtdb_handle;

/* 1 from rtdb_begin until rtdb_commit or rtdb_rollback; not touched by open or close. */
extern int32_t rtdb_tx_active;

/* Closes the handle when it is open, deletes "runtime_db.db" (a missing file is fine; a failed
** delete leaves the old file in use) and opens it afresh with the eight tables.  0 open, 1
** failed. */
int rtdb_open(void);
/* Closes the handle.  Always 0. */
int rtdb_close(void);
/* The database's current time in seconds since 1970; 0 when the query fails. */
int rtdb_db_time(void);

/* Row size of the table of any listed code of either database; 0 for any other value. */
int rtdb_row_size(int code);

/* 1 for a runtime code, 0 otherwise (nothing written).  total (optional) gets the row count of
** the whole table (where does not narrow it); *row_size (required) the table's row size; only
** when rows and count are both given are the rows selected (where: a fixed SQL condition of the
** calling code, never outside input; limit <= 0 selects all; offset only with a limit).  The
** block (caller frees with free, NULL when no row matched) carries each row's row_size word.  A
** failed select leaves *rows and *count unwritten: callers preset them. */
int rtdb_select_rows_where(int code, const char *where, int limit, int offset, void **rows,
                           int *count, int *total, int *row_size);
int rtdb_select_rows(int code, int limit, int offset, void **rows, int *count, int *total,
                     int *row_size);

/* 1 for a runtime code and id != 0 (also when no row matched: *rows stays as preset), else 0
** with nothing written (id 0 is tested first).  *row_size (required) is written; the row, when
** rows is given and it exists, comes back with its row_size word set. */
int rtdb_select_by_id(int code, int id, void **rows, int *row_size);

int rtdb_row_get_id(int code, const void *row);    /* the row's id word; code unused */
void rtdb_row_set_id(int code, void *row, int id); /* stores id into the row; code unused */

/* 1 inserted, 0 refused or failed.  The row's id is set to 0 first, whatever follows, so the
** database assigns it; on success the row and *new_id carry the new id and
** dbhook_changed(new id, code, DBHOOK_OP_INSERT) has been called.  Refused: a code that is not
** a runtime code, a row_size word other than the table's. */
int rtdb_insert_row(int code, void *row, int *new_id);

/* 1 updated (also when the id matches no row, a negative id included: it is used unchanged),
** then dbhook_changed(id, code, DBHOOK_OP_UPDATE) has been called; 0 refused (not a runtime
** code, wrong row_size word) or failed, no hook. */
int rtdb_update_row(int code, void *row);

/* 1 deleted (also when no row matched), then dbhook_changed(id, code, DBHOOK_OP_DELETE) has been
** called; 0 for id 0, a code that is not a runtime code, or a failed delete, no hook. */
int rtdb_delete_row(int code, int id);

/* Transactions guarded by rtdb_tx_active alone: the flag follows the calls.  No lock, no hook.
** The results of BEGIN and ROLLBACK are not tested; a commit reports whether it committed. */
int rtdb_begin(void); /* 0 begun; 1 one is open already */
/* 0 committed; 1 none open, or the END did not commit (rowdb_end_transaction: no transaction is
** left open, the last error says why).  The flag is cleared whenever one was open. */
int rtdb_commit(void);
int rtdb_rollback(void); /* 0 rolled back; 1 none open */

#ifdef __cplusplus
}
#endif

#endif /* ORVO_RTDB_H */
