/*
** The tables of the configuration schema that the XML tests, the import fuzzer and the benchmark
** use, in a small description of their own: PARAM (a unique name), ALARM_CALL, LINES_CFG and
** LINE_CFG (long texts, a password), REPORT (the largest row) and FS_STORAGE (an 8-byte integer
** at an unaligned offset).  The layouts are the schema's own.
*/
#ifndef ORVO_TESTS_XML_TABLES_H
#define ORVO_TESTS_XML_TABLES_H

#include "cfgdb/cfgdb_schema_private.h"

/* The key flags of `id`, for the test layouts written beside these tables. */
#define XL_PK_AI (ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT)

static const rowdb_table &xl_param = cfgdb_table_param;
static const rowdb_table &xl_alarm_call = cfgdb_table_alarm_call;
static const rowdb_table &xl_lines_cfg = cfgdb_table_lines_cfg;
static const rowdb_table &xl_line_cfg = cfgdb_table_line_cfg;
static const rowdb_table &xl_report = cfgdb_table_report;
static const rowdb_table &xl_fs_storage = cfgdb_table_fs_storage;

static const rowdb_description xl_description = {
    "xml_test",
    {&xl_param, &xl_alarm_call, &xl_lines_cfg, &xl_line_cfg, &xl_report, &xl_fs_storage, nullptr}};

#endif /* ORVO_TESTS_XML_TABLES_H */
