/*
** Table layouts of the configuration schema that the XML tests, the import fuzzer and the
** benchmark use as their own small descriptions (copies: the record store has no schema).
*/
#ifndef ORVO_FUZZ_XML_LAYOUTS_H
#define ORVO_FUZZ_XML_LAYOUTS_H

#include "rowdb/rowdb.h"

/* Bitwise OR of the two column flags; it is given only to each table's "id" column, the first
   column at offset 4. */
#define XL_PK_AI (ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT)

/* Columns follow each other with no gaps: each offset is the previous offset plus its size. For
   example, tel_num at 12 with 100 bytes puts sn_number at 112. The last column, at 860 with 4
   bytes, ends at 864, which is the row size. The entry with the empty name ends the column list. */
static const rowdb_table xl_alarm_call = {
    "ALARM_CALL", 864,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"time_stamp", ROWDB_INT, 8, 4, 0},
     {"tel_num", ROWDB_TEXT, 12, 100, 0},
     {"sn_number", ROWDB_TEXT, 112, 100, 0},
     {"lift", ROWDB_INT, 212, 4, 0},
     {"lift_tel_num", ROWDB_INT, 216, 4, 0},
     {"user", ROWDB_INT, 220, 4, 0},
     {"shaft_number", ROWDB_INT, 224, 4, 0},
     {"audio_unit_position", ROWDB_INT, 228, 4, 0},
     {"note", ROWDB_TEXT, 232, 600, 0},
     {"call_state", ROWDB_INT, 832, 4, 0},
     {"state", ROWDB_INT, 836, 4, 0},
     {"timestamp", ROWDB_TIME, 840, 4, 0},
     {"calling_user", ROWDB_INT, 844, 4, 0},
     {"shaft", ROWDB_INT, 848, 4, 0},
     {"duration", ROWDB_INT, 852, 4, 0},
     {"internal_call", ROWDB_INT, 856, 4, 0},
     {"completed_elsewhere", ROWDB_INT, 860, 4, 0},
     {"", 0, 0, 0, 0}}};

/* The 4096-byte certificate starting at 884 ends at 4980, where rtp_port begins; 4980 + 4 gives
   the row size of 4984. Changing the size of a text column shifts every later offset and the row
   size. */
static const rowdb_table xl_lines_cfg = {
    "LINES_CFG", 4984,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"active", ROWDB_INT, 8, 4, 0},
     {"local_port", ROWDB_INT, 12, 4, 0},
     {"outgoing_calls_repeat_cnt", ROWDB_INT, 16, 4, 0},
     {"outgoing_calls_message_format", ROWDB_TEXT, 20, 320, 0},
     {"outgoing_calls_repeat_sec_interval", ROWDB_INT, 340, 4, 0},
     {"outgoing_calls_hangup_sec_interval", ROWDB_INT, 344, 4, 0},
     {"outgoing_calls_max_simultaneous_calls", ROWDB_INT, 348, 4, 0},
     {"timestamp", ROWDB_TIME, 352, 4, 0},
     {"outgoing_calls_message_dest", ROWDB_TEXT, 356, 512, 0},
     {"clip_length", ROWDB_INT, 868, 4, 0},
     {"log_pjsip", ROWDB_INT, 872, 4, 0},
     {"rtp_type", ROWDB_INT, 876, 4, 0},
     {"transport_type", ROWDB_INT, 880, 4, 0},
     {"certificate", ROWDB_TEXT, 884, 4096, 0},
     {"rtp_port", ROWDB_INT, 4980, 4, 0},
     {"", 0, 0, 0, 0}}};

/* The password column has its own type, ROWDB_PWD, rather than ROWDB_TEXT, at the same 512-byte
   width as domain and username. The row size is 2596 + 4 = 2600. */
static const rowdb_table xl_line_cfg = {
    "LINE_CFG", 2600,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"active", ROWDB_INT, 8, 4, 0},
     {"lines_cfg_id", ROWDB_INT, 12, 4, 0},
     {"domain", ROWDB_TEXT, 16, 512, 0},
     {"username", ROWDB_TEXT, 528, 512, 0},
     {"password", ROWDB_PWD, 1040, 512, 0},
     {"max_inactivity_duration_ms", ROWDB_INT, 1552, 4, 0},
     {"state", ROWDB_INT, 1556, 4, 0},
     {"timestamp", ROWDB_TIME, 1560, 4, 0},
     {"server", ROWDB_TEXT, 1564, 512, 0},
     {"registrar", ROWDB_TEXT, 2076, 512, 0},
     {"outgoing_calls", ROWDB_INT, 2588, 4, 0},
     {"reg_timeout", ROWDB_INT, 2592, 4, 0},
     {"is_local", ROWDB_INT, 2596, 4, 0},
     {"", 0, 0, 0, 0}}};

/* Body and subject texts alternate at 2000 and 80 bytes: 16 + 2000 = 2016, then 2016 + 80 = 2096.
   The row size of 8452 (8448 + 4) is the same number the row tests expect from cfgdb_row_size for
   the report table. */
static const rowdb_table xl_report = {
    "REPORT", 8452,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"def", ROWDB_INT, 8, 4, 0},
     {"lift_group", ROWDB_INT, 12, 4, 0},
     {"checking_body_text", ROWDB_TEXT, 16, 2000, 0},
     {"checking_subject_text", ROWDB_TEXT, 2016, 80, 0},
     {"alarm_body_text", ROWDB_TEXT, 2096, 2000, 0},
     {"alarm_subject_text", ROWDB_TEXT, 4096, 80, 0},
     {"outgoing_body_text", ROWDB_TEXT, 4176, 2000, 0},
     {"outgoing_subject_text", ROWDB_TEXT, 6176, 80, 0},
     {"checking_calls", ROWDB_INT, 6256, 4, 0},
     {"alarm_calls", ROWDB_INT, 6260, 4, 0},
     {"outgoing_calls", ROWDB_INT, 6264, 4, 0},
     {"checking_calls_filter", ROWDB_INT, 6268, 4, 0},
     {"alarm_calls_filter", ROWDB_INT, 6272, 4, 0},
     {"outgoing_calls_filter", ROWDB_INT, 6276, 4, 0},
     {"is_instant_report_active", ROWDB_INT, 6280, 4, 0},
     {"instant_body_text", ROWDB_TEXT, 6284, 2000, 0},
     {"instant_subject_text", ROWDB_TEXT, 8284, 80, 0},
     {"instant_group_description", ROWDB_TEXT, 8364, 80, 0},
     {"state", ROWDB_INT, 8444, 4, 0},
     {"timestamp", ROWDB_TIME, 8448, 4, 0},
     {"", 0, 0, 0, 0}}};

/* PARAM (unique name) and FS_STORAGE (an 8-byte integer at an unaligned offset). */
static const rowdb_table xl_param = {
    "PARAM", 208,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"name", ROWDB_TEXT, 8, 100, ROWDB_UNIQUE},
     {"value", ROWDB_TEXT, 108, 100, 0},
     {"", 0, 0, 0, 0}}};

/* The 510-byte path starting at 212 ends at 722. That leaves the 8-byte maximum_size at 722, which
   is not a multiple of 8, so state follows at 730 and timestamp at 734. The row size is 738,
   matching what the row tests expect for the file-storage table. */
static const rowdb_table xl_fs_storage = {
    "FS_STORAGE", 738,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
     {"name", ROWDB_TEXT, 8, 100, 0},
     {"type", ROWDB_INT, 108, 4, 0},
     {"root", ROWDB_TEXT, 112, 100, 0},
     {"path", ROWDB_TEXT, 212, 510, 0},
     {"maximum_size", ROWDB_INT, 722, 8, 0},
     {"state", ROWDB_INT, 730, 4, 0},
     {"timestamp", ROWDB_TIME, 734, 4, 0},
     {"", 0, 0, 0, 0}}};

/* Names the six tables above under "xml_test". The NULL entry ends the table list, so walks over
   tables stop there, as the test loops over a description's tables do. */
static const rowdb_description xl_description = {
    "xml_test",
    {&xl_param, &xl_alarm_call, &xl_lines_cfg, &xl_line_cfg, &xl_report, &xl_fs_storage, NULL}};

#endif /* ORVO_FUZZ_XML_LAYOUTS_H */
