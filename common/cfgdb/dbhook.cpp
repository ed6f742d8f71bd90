/*
** The tool's change hooks: it hosts nobody, so every body only returns its constant.  A
** hosting process links its own bodies in place of this library.
*/
#include "cfgdb/dbhook.h"

int dbhook_changed(int, int, int) { return 1; }

void dbhook_id_map_update(int, int, int, int) {}

int dbhook_resolve_row_id(int, int) { return 0; }

int dbhook_before_commit(void) { return 0; }

void dbhook_transaction_ended(void) {}

int dbhook_spare_0(void) { return 0; }

void dbhook_spare_1(void) {}

void dbhook_spare_2(void) {}

void dbhook_spare_3(void) {}
