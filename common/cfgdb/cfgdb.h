/*
** Configuration database: the "config" schema of 30 tables on the record store, typed
** parameters in PARAM, opening and version upgrade, typed row access by table type,
** transactions, users and lifts, the built-in roles and the referential clean-up.
*/
#ifndef ORVO_CFGDB_H
#define ORVO_CFGDB_H

#include <stdint.h>

#include "rowdb/rowdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
** Table types, schema, parameters, opening and upgrade, user/password rules.
** ------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------
** Typed rows, transactions, users and lifts, roles, referential clean-up.
** ------------------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* ORVO_CFGDB_H */
