/*
** The referential clean-up's rules, shared by the clean-up and its tests; not part of the
** configuration database's public interface.  One table of rules per entry of
** cfgdb_cleanup_table: the references its handler examines, in the order they are looked up.
** The handlers and the scan that narrows their rows both walk these tables, and so do the
** tests.  Columns are found by the compiler (cfgdb_cleanup.cpp), so the code that runs never
** looks a name up, and a misspelt one fails the build.
*/
#ifndef ORVO_CFGDB_CLEANUP_PRIVATE_H
#define ORVO_CFGDB_CLEANUP_PRIVATE_H

#include <stdint.h>

#include "cfgdb/cfgdb.h"

/* How a handler treats the references of its row. */
enum CfgdbRuleKind {
  /* cfgdb_fix_references: each reference as its on_missing says.  0 is "no reference" in a
  ** clearing reference and missing in a deleting one. */
  CFGDB_RULES_GENERIC,
  /* The row is deleted unless every reference names a row; 0 names none. */
  CFGDB_RULES_DELETE_UNLESS_ALL_EXIST,
  /* Every reference that names no row, 0 included, is cleared, and the row is written with its
  ** change hook in a transaction of its own (the shaft's rule). */
  CFGDB_RULES_CLEAR_AND_NOTIFY,
};

/* What a reference that names no row does to the row holding it. */
enum CfgdbOnMissing { CFGDB_CLEAR_COLUMN, CFGDB_DELETE_ROW };

struct CfgdbRefRule {
  const char *column; /* a 4-byte INT column of the examined table, as the schema spells it */
  int32_t offset;     /* its offset in the examined table's row buffer */
  int32_t table_type; /* the table whose row it names */
  CfgdbOnMissing on_missing;
};

struct CfgdbCleanupRules {
  int32_t table_type; /* the examined table: that of the entry */
  CfgdbRuleKind kind;
  int n;
  CfgdbRefRule refs[3];
};

/* Whether a reference that holds 0 counts as naming a missing row. */
constexpr bool cfgdb_zero_is_missing(const CfgdbCleanupRules &rules, const CfgdbRefRule &ref) {
  return rules.kind != CFGDB_RULES_GENERIC || ref.on_missing == CFGDB_DELETE_ROW;
}

/* The rules of each entry of cfgdb_cleanup_table, in its order. */
extern const CfgdbCleanupRules *const cfgdb_cleanup_rules[CFGDB_CLEANUP_ENTRIES];

#endif /* ORVO_CFGDB_CLEANUP_PRIVATE_H */
