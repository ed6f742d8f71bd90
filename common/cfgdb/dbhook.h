/*
** Change hooks: plain functions that the configuration and runtime databases call at fixed
** points so that a hosting process can follow their changes.  The tool's bodies (dbhook.cpp,
** library orvo_dbhook) do nothing; a host or a test links bodies of its own with the same
** signatures instead.  There is no registration and no function pointer.
**
** Hooks run synchronously on the caller's thread, after the statement that made the change
** and before the operation returns, under cfgdb_tx_lock (a hook may call the configuration
** database on its own thread).  The record store's handle lock is never held around a hook
** call.
*/
#ifndef ORVO_DBHOOK_H
#define ORVO_DBHOOK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Third argument of dbhook_changed. */
enum {
  DBHOOK_OP_DELETE = 0, /* a row was deleted */
  DBHOOK_OP_UPDATE = 1, /* a row was updated, or a parameter was set */
  DBHOOK_OP_INSERT = 2  /* a row was inserted */
};

/* Second argument of dbhook_id_map_update. */
enum {
  DBHOOK_ID_INSERTED = 1, /* old id = the id the row carried, new id = the assigned one */
  DBHOOK_ID_DELETED = 2   /* old id = the deleted row's id, new id = 0 */
};

/* A row (or, with TT_PARAM, the parameter of that code) changed.  Tool: returns 1; every
** caller ignores the result. */
int dbhook_changed(int id, int table_type, int op);
/* An inserted row received its id, or a row was deleted.  Tool: does nothing. */
void dbhook_id_map_update(int table_type, int kind, int old_id, int new_id);
/* Maps a provisional (negative) id to a real one; 0 means no mapping.  Tool: returns 0. */
int dbhook_resolve_row_id(int table_type, int id);
/* A configuration transaction is about to be committed (still open).  Tool: returns 0; the
** caller ignores the result. */
int dbhook_before_commit(void);
/* A configuration transaction is about to end by commit or rollback (still open).  Tool:
** does nothing. */
void dbhook_transaction_ended(void);

/* Hooks without a caller; no contract beyond their signatures. */
int dbhook_spare_0(void); /* tool: returns 0 */
void dbhook_spare_1(void);
void dbhook_spare_2(void);
void dbhook_spare_3(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_DBHOOK_H */
