/*
** The "config" schema as data: the 30 table descriptors of config.db, and their list in creation
** order, from which cfgdb_description is made.  Every offset and size the configuration database
** and its tests use is read from here (rowdb_column_of), never typed again.  The layout is a file
** format shared with the server: table and column names, order, types, flags, offsets and sizes
** must not change.  C++ only; for the data layer and its tests.
*/
#ifndef ORVO_CFGDB_SCHEMA_PRIVATE_H
#define ORVO_CFGDB_SCHEMA_PRIVATE_H

#include "cfgdb/cfgdb.h"
#include "rowdb/rowdb_private.h"

// The tables are data: one line per column, as the layout reads.
// clang-format off
inline constexpr rowdb_table cfgdb_table_param = {"PARAM", 208, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, ROWDB_UNIQUE},
    {"value", ROWDB_TEXT, 108, 100, 0},
}};

// Offsets in every table start at 4 with id and run without gaps: each column begins where the one
// before ends, and the row size is the end of the last column, here 16 + 4 = 20. Bytes 0..3 belong
// to no listed column, so a new column goes at the current end and raises the row size by its
// size.
inline constexpr rowdb_table cfgdb_table_state_table = {"STATE_TABLE", 20, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"table_type", ROWDB_INT, 8, 4, 0},
    {"row_id", ROWDB_INT, 12, 4, 0},
    {"timestamp", ROWDB_TIME, 16, 4, 0},
}};

// This table and USER_TRIGGER_TYPE below share one 20-byte shape of two INT references and a
// timestamp. They are told apart only by name, which all_tables_sound requires to differ across
// the whole list.
inline constexpr rowdb_table cfgdb_table_user_channel_type = {"USER_CHANNEL_TYPE", 20, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"user_id", ROWDB_INT, 8, 4, 0},
    {"channel_type_id", ROWDB_INT, 12, 4, 0},
    {"timestamp", ROWDB_TIME, 16, 4, 0},
}};

// Code 6 in cfgdb_codes names this table and code 5 the one above, although they are third and
// fourth in creation order. A code indexes cfgdb_codes, never cfgdb_tables.
inline constexpr rowdb_table cfgdb_table_user_trigger_type = {"USER_TRIGGER_TYPE", 20, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"user_id", ROWDB_INT, 8, 4, 0},
    {"trigger_type_id", ROWDB_INT, 12, 4, 0},
    {"timestamp", ROWDB_TIME, 16, 4, 0},
}};

// ROLE's 33 columns are all 4-byte INTs except the UNIQUE 100-byte name. timestamp sits at 208
// with five columns after it, which table_is_sound allows, since it only needs one TIME column
// named timestamp anywhere in the row. Row end 228 + 4 = 232, also pinned in the code-map
// static_assert.
inline constexpr rowdb_table cfgdb_table_role = {"ROLE", 232, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, ROWDB_UNIQUE},
    {"default_role", ROWDB_INT, 108, 4, 0},
    {"user_management", ROWDB_INT, 112, 4, 0},
    {"role_management", ROWDB_INT, 116, 4, 0},
    {"lift_management", ROWDB_INT, 120, 4, 0},
    {"lift_management_create_lift", ROWDB_INT, 124, 4, 0},
    {"lift_management_delete_lift", ROWDB_INT, 128, 4, 0},
    {"group_management", ROWDB_INT, 132, 4, 0},
    {"logs_alarm_calls", ROWDB_INT, 136, 4, 0},
    {"logs_checking_calls", ROWDB_INT, 140, 4, 0},
    {"logs_outgoing_calls", ROWDB_INT, 144, 4, 0},
    {"plans", ROWDB_INT, 148, 4, 0},
    {"storages", ROWDB_INT, 152, 4, 0},
    {"planned_actions_within_all_lift_groups", ROWDB_INT, 156, 4, 0},
    {"planned_actions_within_single_lift_group", ROWDB_INT, 160, 4, 0},
    {"unplanned_actions_within_all_lift_groups", ROWDB_INT, 164, 4, 0},
    {"unplanned_actions_within_single_lift_group", ROWDB_INT, 168, 4, 0},
    {"statistics", ROWDB_INT, 172, 4, 0},
    {"checking_calls_settings", ROWDB_INT, 176, 4, 0},
    {"export_lifts", ROWDB_INT, 180, 4, 0},
    {"export_users", ROWDB_INT, 184, 4, 0},
    {"export_calls", ROWDB_INT, 188, 4, 0},
    {"import_lifts", ROWDB_INT, 192, 4, 0},
    {"import_users", ROWDB_INT, 196, 4, 0},
    {"surveillance_global_map", ROWDB_INT, 200, 4, 0},
    {"surveillance_io_modules", ROWDB_INT, 204, 4, 0},
    {"timestamp", ROWDB_TIME, 208, 4, 0},
    {"is_technician", ROWDB_INT, 212, 4, 0},
    {"is_dispatcher", ROWDB_INT, 216, 4, 0},
    {"email_server", ROWDB_INT, 220, 4, 0},
    {"license", ROWDB_INT, 224, 4, 0},
    {"logs_error_calls", ROWDB_INT, 228, 4, 0},
}};

// 112 = 8 + 100 + 4: id, a 100-byte name that, unlike ROLE.name, has no UNIQUE flag, and the
// timestamp.
inline constexpr rowdb_table cfgdb_table_company = {"COMPANY", 112, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, 0},
    {"timestamp", ROWDB_TIME, 108, 4, 0},
}};

// username is UNIQUE and only 32 bytes, so text sizes are not all 100. password is one of the
// three ROWDB_PWD columns that count_columns expects, with LIFT.password and LINE_CFG.password.
// Row end 1244 + 4 = 1248, pinned in the code-map static_assert.
inline constexpr rowdb_table cfgdb_table_user = {"USER", 1248, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"username", ROWDB_TEXT, 8, 32, ROWDB_UNIQUE},
    {"password", ROWDB_PWD, 40, 64, 0},
    {"firstname", ROWDB_TEXT, 104, 100, 0},
    {"surname", ROWDB_TEXT, 204, 100, 0},
    {"tel_num", ROWDB_TEXT, 304, 100, 0},
    {"email", ROWDB_TEXT, 404, 100, 0},
    {"description", ROWDB_TEXT, 504, 100, 0},
    {"user_flags", ROWDB_INT, 604, 4, 0},
    {"company", ROWDB_TEXT, 608, 100, 0},
    {"role", ROWDB_INT, 708, 4, 0},
    {"is_online", ROWDB_INT, 712, 4, 0},
    {"last_time_online", ROWDB_INT, 716, 4, 0},
    {"sip_domain", ROWDB_TEXT, 720, 100, 0},
    {"sip_username", ROWDB_TEXT, 820, 100, 0},
    {"sip_password", ROWDB_TEXT, 920, 100, 0},
    {"timestamp", ROWDB_TIME, 1020, 4, 0},
    {"sip_server", ROWDB_TEXT, 1024, 100, 0},
    {"sip_registrar", ROWDB_TEXT, 1124, 100, 0},
    {"sip_reg_timeout", ROWDB_INT, 1224, 4, 0},
    {"sip_rtp_type", ROWDB_INT, 1228, 4, 0},
    {"sip_transport_type", ROWDB_INT, 1232, 4, 0},
    {"sip_rtp_port", ROWDB_INT, 1236, 4, 0},
    {"sip_port", ROWDB_INT, 1240, 4, 0},
    {"sip_use_local", ROWDB_INT, 1244, 4, 0},
}};

// The first three columns repeat USER's offsets (id at 4, a 32-byte text at 8, a 64-byte PWD at
// 40), then 100-byte texts follow from 104. tel_num here is a 4-byte INT, unlike the TEXT tel_num
// of LIFT_TEL_NUM. Row end 864 + 4 = 868.
inline constexpr rowdb_table cfgdb_table_lift = {"LIFT", 868, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 32, 0},
    {"password", ROWDB_PWD, 40, 64, 0},
    {"lift_id", ROWDB_TEXT, 104, 100, 0},
    {"ip_address", ROWDB_TEXT, 204, 100, 0},
    {"description", ROWDB_TEXT, 304, 100, 0},
    {"address", ROWDB_TEXT, 404, 100, 0},
    {"geocode", ROWDB_TEXT, 504, 100, 0},
    {"local_plan", ROWDB_TEXT, 604, 100, 0},
    {"lift_group", ROWDB_INT, 704, 4, 0},
    {"lift_type", ROWDB_INT, 708, 4, 0},
    {"lift_auth_type", ROWDB_INT, 712, 4, 0},
    {"plan", ROWDB_INT, 716, 4, 0},
    {"plan_pos_x", ROWDB_INT, 720, 4, 0},
    {"plan_pos_y", ROWDB_INT, 724, 4, 0},
    {"tel_num", ROWDB_INT, 728, 4, 0},
    {"sn_num", ROWDB_TEXT, 732, 100, 0},
    {"download_cam_image", ROWDB_INT, 832, 4, 0},
    {"report_was_sent", ROWDB_INT, 836, 4, 0},
    {"rescue_active", ROWDB_INT, 840, 4, 0},
    {"last_rescue_action_error_call", ROWDB_INT, 844, 4, 0},
    {"last_battery_failed_error_call", ROWDB_INT, 848, 4, 0},
    {"last_stucked_button_error_call", ROWDB_INT, 852, 4, 0},
    {"last_audio_error_call", ROWDB_INT, 856, 4, 0},
    {"rescue_enabled", ROWDB_INT, 860, 4, 0},
    {"timestamp", ROWDB_TIME, 864, 4, 0},
}};

// name is one of the five UNIQUE columns. tel_num_checking_call_resp_type is a 100-byte TEXT while
// tel_num_alarm_call_resp_type beside it is an INT, so the offsets follow the types, not the
// names. timestamp at 336 has two INTs after it, ending at 344 + 4 = 348.
inline constexpr rowdb_table cfgdb_table_lift_group = {"LIFT_GROUP", 348, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, ROWDB_UNIQUE},
    {"lift_group", ROWDB_INT, 108, 4, 0},
    {"lift_type", ROWDB_INT, 112, 4, 0},
    {"lift_address", ROWDB_TEXT, 116, 100, 0},
    {"lift_plan", ROWDB_INT, 216, 4, 0},
    {"tel_num_checking_call_periodicity", ROWDB_INT, 220, 4, 0},
    {"tel_num_alarm_call_resp_type", ROWDB_INT, 224, 4, 0},
    {"tel_num_checking_call_resp_type", ROWDB_TEXT, 228, 100, 0},
    {"sch_first_run", ROWDB_INT, 328, 4, 0},
    {"sch_attempts", ROWDB_INT, 332, 4, 0},
    {"timestamp", ROWDB_TIME, 336, 4, 0},
    {"license_users", ROWDB_INT, 340, 4, 0},
    {"license_intercoms", ROWDB_INT, 344, 4, 0},
}};

// The same 24-byte shape as USER_LIFT, LIFT_GROUP_PLAN and REPORT_USER_DESTINATION: id, two INT
// references, state, and timestamp at 20.
inline constexpr rowdb_table cfgdb_table_lift_group_user = {"LIFT_GROUP_USER", 24, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"lift_group_id", ROWDB_INT, 8, 4, 0},
    {"user_id", ROWDB_INT, 12, 4, 0},
    {"state", ROWDB_INT, 16, 4, 0},
    {"timestamp", ROWDB_TIME, 20, 4, 0},
}};

// At 4984 bytes this is the second largest row after REPORT's 8452. 4096 of those bytes are the
// certificate text at 884, so rtp_port lands at 884 + 4096 = 4980 and the row ends at 4984.
inline constexpr rowdb_table cfgdb_table_lines_cfg = {"LINES_CFG", 4984, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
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
}};

// Four 512-byte texts and a 512-byte PWD password make most of the row. The password is counted
// among the three PWD columns checked in cfgdb_schema.cpp. Row end 2596 + 4 = 2600.
inline constexpr rowdb_table cfgdb_table_line_cfg = {"LINE_CFG", 2600, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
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
}};

// time_stamp at 8 is an INT, and timestamp at 428 is the one TIME column. table_is_sound looks up
// the exact name timestamp and counts TIME columns, so time_stamp plays no part in that check. Row
// end 432 + 4 = 436.
inline constexpr rowdb_table cfgdb_table_checking_call = {"CHECKING_CALL", 436, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"time_stamp", ROWDB_INT, 8, 4, 0},
    {"tel_num", ROWDB_TEXT, 12, 100, 0},
    {"lift_id", ROWDB_TEXT, 112, 100, 0},
    {"lift", ROWDB_INT, 212, 4, 0},
    {"lift_tel_num", ROWDB_INT, 216, 4, 0},
    {"state", ROWDB_INT, 220, 4, 0},
    {"result", ROWDB_INT, 224, 4, 0},
    {"result_string", ROWDB_TEXT, 228, 100, 0},
    {"note", ROWDB_TEXT, 328, 100, 0},
    {"timestamp", ROWDB_TIME, 428, 4, 0},
    {"type", ROWDB_INT, 432, 4, 0},
}};

// Laid out like the other call logs, with an INT time_stamp at 8, but with a 600-byte note at 232.
// Row end 860 + 4 = 864. ALARM_CALL_LAST copies this layout whole, so any change here changes that
// table too.
inline constexpr rowdb_table cfgdb_table_alarm_call = {"ALARM_CALL", 864, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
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
}};

// The "_LAST" tables keep the latest call of each kind in the layout of the call log itself.
constexpr rowdb_table cfgdb_renamed_table(const rowdb_table &t, const char *name) {
  // The copy takes every column, offset and the row size of t; only the name is overwritten below.
  rowdb_table r = t;
  // i outlives the first loop so the second starts right after the last copied character, which is
  // where the terminator belongs.
  int i = 0;
  // name must fit in r.name. A write past the buffer is not a constant expression, so the inline
  // constexpr tables below would fail to build.
  for (; name[i] != 0; i++) r.name[i] = name[i];
  // The zero fill writes the terminator and clears the old tail. Without it, a shorter new name
  // would get no terminator: renaming ALARM_CALL_LAST to ALARM_CALL would still read
  // ALARM_CALL_LAST.
  for (; i < (int)sizeof r.name; i++) r.name[i] = 0;
  return r;
}

// Same 436-byte layout as CHECKING_CALL under its own name. Distinct names are what let
// all_tables_sound accept both and let codes_naming match this table to code 30 and the original
// to code 18.
inline constexpr rowdb_table cfgdb_table_checking_call_last =
    cfgdb_renamed_table(cfgdb_table_checking_call, "CHECKING_CALL_LAST");
// Code 31's table, 864 bytes like ALARM_CALL (code 19), differing only in name.
inline constexpr rowdb_table cfgdb_table_alarm_call_last =
    cfgdb_renamed_table(cfgdb_table_alarm_call, "ALARM_CALL_LAST");

// timestamp at 720 sits between call_state and state, with five INTs after it, while time_stamp at
// 712 is an INT. Row end 740 + 4 = 744.
inline constexpr rowdb_table cfgdb_table_outgoing_call = {"OUTGOING_CALL", 744, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"user", ROWDB_INT, 8, 4, 0},
    {"called_num", ROWDB_TEXT, 12, 100, 0},
    {"note", ROWDB_TEXT, 112, 600, 0},
    {"time_stamp", ROWDB_INT, 712, 4, 0},
    {"call_state", ROWDB_INT, 716, 4, 0},
    {"timestamp", ROWDB_TIME, 720, 4, 0},
    {"state", ROWDB_INT, 724, 4, 0},
    {"called_user", ROWDB_INT, 728, 4, 0},
    {"called_lift", ROWDB_INT, 732, 4, 0},
    {"duration", ROWDB_INT, 736, 4, 0},
    {"internal_call", ROWDB_INT, 740, 4, 0},
}};

// A 24-byte link row. It is code 9 in cfgdb_codes though 18th in creation order.
inline constexpr rowdb_table cfgdb_table_user_lift = {"USER_LIFT", 24, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"user_id", ROWDB_INT, 8, 4, 0},
    {"lift_id", ROWDB_INT, 12, 4, 0},
    {"state", ROWDB_INT, 16, 4, 0},
    {"timestamp", ROWDB_TIME, 20, 4, 0},
}};

// The 510-byte path puts maximum_size, the schema's only 8-byte INT, at 722, which is a multiple
// of neither 8 nor 4. It also shifts state to 730, timestamp to 734 and the row size to 738.
// cfgdb_schema.cpp asserts both that offset and that size. Code reading these fields cannot assume
// natural alignment.
inline constexpr rowdb_table cfgdb_table_fs_storage = {"FS_STORAGE", 738, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, 0},
    {"type", ROWDB_INT, 108, 4, 0},
    {"root", ROWDB_TEXT, 112, 100, 0},
    {"path", ROWDB_TEXT, 212, 510, 0},
    {"maximum_size", ROWDB_INT, 722, 8, 0},
    {"state", ROWDB_INT, 730, 4, 0},
    {"timestamp", ROWDB_TIME, 734, 4, 0},
}};

// timestamp at 208 comes before state at 212, and 212 + 4 = 216.
inline constexpr rowdb_table cfgdb_table_plan = {"PLAN", 216, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"name", ROWDB_TEXT, 8, 100, 0},
    {"file_name", ROWDB_TEXT, 108, 100, 0},
    {"timestamp", ROWDB_TIME, 208, 4, 0},
    {"state", ROWDB_INT, 212, 4, 0},
}};

// tel_num is UNIQUE, one of the five such columns counted in cfgdb_schema.cpp.
// lift_checking_call_resp_type is TEXT and lift_alarm_call_resp_type is INT, like the similar pair
// in LIFT_GROUP. Row end 336 + 4 = 340.
inline constexpr rowdb_table cfgdb_table_lift_tel_num = {"LIFT_TEL_NUM", 340, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"tel_num", ROWDB_TEXT, 8, 100, ROWDB_UNIQUE},
    {"checking_call_periodicity", ROWDB_INT, 108, 4, 0},
    {"lift_checking_call_resp_type", ROWDB_TEXT, 112, 100, 0},
    {"last_checking_call", ROWDB_INT, 212, 4, 0},
    {"lift_alarm_call_resp_type", ROWDB_INT, 216, 4, 0},
    {"last_alarm_call", ROWDB_INT, 220, 4, 0},
    {"last_checking_call_result_string", ROWDB_TEXT, 224, 100, 0},
    {"last_checking_call_result", ROWDB_INT, 324, 4, 0},
    {"timestamp", ROWDB_TIME, 328, 4, 0},
    {"state", ROWDB_INT, 332, 4, 0},
    {"checking_call_direction", ROWDB_INT, 336, 4, 0},
}};

inline constexpr rowdb_table cfgdb_table_scheduler = {"SCHEDULER", 240, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"type", ROWDB_INT, 8, 4, 0},
    {"task", ROWDB_INT, 12, 4, 0},
    {"next_run", ROWDB_INT, 16, 4, 0},
    {"first_run", ROWDB_INT, 20, 4, 0},
    {"last_run", ROWDB_INT, 24, 4, 0},
    {"ran", ROWDB_INT, 28, 4, 0},
    {"minutes", ROWDB_INT, 32, 4, 0},
    {"hours", ROWDB_INT, 36, 4, 0},
    {"days", ROWDB_INT, 40, 4, 0},
    {"weeks", ROWDB_INT, 44, 4, 0},
    {"months", ROWDB_INT, 48, 4, 0},
    {"years", ROWDB_INT, 52, 4, 0},
    {"day1", ROWDB_INT, 56, 4, 0},
    {"day2", ROWDB_INT, 60, 4, 0},
    {"day3", ROWDB_INT, 64, 4, 0},
    {"day4", ROWDB_INT, 68, 4, 0},
    {"day5", ROWDB_INT, 72, 4, 0},
    {"day6", ROWDB_INT, 76, 4, 0},
    {"day7", ROWDB_INT, 80, 4, 0},
    {"day8", ROWDB_INT, 84, 4, 0},
    {"day9", ROWDB_INT, 88, 4, 0},
    {"day10", ROWDB_INT, 92, 4, 0},
    {"day11", ROWDB_INT, 96, 4, 0},
    {"day12", ROWDB_INT, 100, 4, 0},
    {"day13", ROWDB_INT, 104, 4, 0},
    {"day14", ROWDB_INT, 108, 4, 0},
    {"day15", ROWDB_INT, 112, 4, 0},
    {"day16", ROWDB_INT, 116, 4, 0},
    {"day17", ROWDB_INT, 120, 4, 0},
    {"day18", ROWDB_INT, 124, 4, 0},
    {"day19", ROWDB_INT, 128, 4, 0},
    {"day20", ROWDB_INT, 132, 4, 0},
    {"day21", ROWDB_INT, 136, 4, 0},
    {"day22", ROWDB_INT, 140, 4, 0},
    {"day23", ROWDB_INT, 144, 4, 0},
    {"day24", ROWDB_INT, 148, 4, 0},
    {"day25", ROWDB_INT, 152, 4, 0},
    {"day26", ROWDB_INT, 156, 4, 0},
    {"day27", ROWDB_INT, 160, 4, 0},
    {"day28", ROWDB_INT, 164, 4, 0},
    {"day29", ROWDB_INT, 168, 4, 0},
    {"day30", ROWDB_INT, 172, 4, 0},
    {"day31", ROWDB_INT, 176, 4, 0},
    {"day32", ROWDB_INT, 180, 4, 0},
    {"january", ROWDB_INT, 184, 4, 0},
    {"february", ROWDB_INT, 188, 4, 0},
    {"march", ROWDB_INT, 192, 4, 0},
    {"april", ROWDB_INT, 196, 4, 0},
    {"may", ROWDB_INT, 200, 4, 0},
    {"june", ROWDB_INT, 204, 4, 0},
    {"july", ROWDB_INT, 208, 4, 0},
    {"august", ROWDB_INT, 212, 4, 0},
    {"september", ROWDB_INT, 216, 4, 0},
    {"october", ROWDB_INT, 220, 4, 0},
    {"november", ROWDB_INT, 224, 4, 0},
    {"december", ROWDB_INT, 228, 4, 0},
    {"timestamp", ROWDB_TIME, 232, 4, 0},
    {"state", ROWDB_INT, 236, 4, 0},
}};

// Four 400-byte string parameters from 128 fill 1600 bytes, so timestamp lands at 128 + 1600 =
// 1728 and the row ends at 1732.
inline constexpr rowdb_table cfgdb_table_task = {"TASK", 1732, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"type", ROWDB_INT, 8, 4, 0},
    {"name", ROWDB_TEXT, 12, 100, 0},
    {"par1", ROWDB_INT, 112, 4, 0},
    {"par2", ROWDB_INT, 116, 4, 0},
    {"par3", ROWDB_INT, 120, 4, 0},
    {"par4", ROWDB_INT, 124, 4, 0},
    {"strpar1", ROWDB_TEXT, 128, 400, 0},
    {"strpar2", ROWDB_TEXT, 528, 400, 0},
    {"strpar3", ROWDB_TEXT, 928, 400, 0},
    {"strpar4", ROWDB_TEXT, 1328, 400, 0},
    {"timestamp", ROWDB_TIME, 1728, 4, 0},
}};

// password here is a TEXT column, not ROWDB_PWD, so it is not among the three PWD columns that
// count_columns finds. Row end 524 + 4 = 528.
inline constexpr rowdb_table cfgdb_table_smtp_client = {"SMTP_CLIENT", 528, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"smtp_server", ROWDB_TEXT, 8, 100, 0},
    {"port", ROWDB_INT, 108, 4, 0},
    {"auth_type", ROWDB_INT, 112, 4, 0},
    {"username", ROWDB_TEXT, 116, 100, 0},
    {"password", ROWDB_TEXT, 216, 100, 0},
    {"from_url", ROWDB_TEXT, 316, 100, 0},
    {"domain", ROWDB_TEXT, 416, 100, 0},
    {"verify", ROWDB_INT, 516, 4, 0},
    {"state", ROWDB_INT, 520, 4, 0},
    {"timestamp", ROWDB_TIME, 524, 4, 0},
}};

// The same 436-byte row size as CHECKING_CALL but a different layout. The checks in
// cfgdb_schema.cpp match tables by name, not by size. Row end 432 + 4.
inline constexpr rowdb_table cfgdb_table_shaft = {"SHAFT", 436, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"number", ROWDB_INT, 8, 4, 0},
    {"description", ROWDB_TEXT, 12, 100, 0},
    {"address", ROWDB_TEXT, 112, 100, 0},
    {"geocode", ROWDB_TEXT, 212, 100, 0},
    {"local_plan", ROWDB_TEXT, 312, 100, 0},
    {"plan", ROWDB_INT, 412, 4, 0},
    {"plan_pos_x", ROWDB_INT, 416, 4, 0},
    {"plan_pos_y", ROWDB_INT, 420, 4, 0},
    {"lift", ROWDB_INT, 424, 4, 0},
    {"state", ROWDB_INT, 428, 4, 0},
    {"timestamp", ROWDB_TIME, 432, 4, 0},
}};

// A 24-byte link row and code 33, right after the unassigned code 32.
inline constexpr rowdb_table cfgdb_table_lift_group_plan = {"LIFT_GROUP_PLAN", 24, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"lift_group_id", ROWDB_INT, 8, 4, 0},
    {"plan_id", ROWDB_INT, 12, 4, 0},
    {"state", ROWDB_INT, 16, 4, 0},
    {"timestamp", ROWDB_TIME, 20, 4, 0},
}};

// The largest row holds three pairs of a 2000-byte body and an 80-byte subject, then an instant
// pair and an 80-byte description. 8448 + 4 = 8452, which largest_row and the code-map assert
// (code 34) both check.
inline constexpr rowdb_table cfgdb_table_report = {"REPORT", 8452, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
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
}};

// Three 100-byte destination texts start at 16, and 320 + 4 = 324.
inline constexpr rowdb_table cfgdb_table_report_email_destination = {"REPORT_EMAIL_DESTINATION", 324, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"report", ROWDB_INT, 8, 4, 0},
    {"def", ROWDB_INT, 12, 4, 0},
    {"checking_call_destination", ROWDB_TEXT, 16, 100, 0},
    {"outgoing_call_destination", ROWDB_TEXT, 116, 100, 0},
    {"alarm_call_destination", ROWDB_TEXT, 216, 100, 0},
    {"state", ROWDB_INT, 316, 4, 0},
    {"timestamp", ROWDB_TIME, 320, 4, 0},
}};

// 24 bytes, the same shape as the other link tables, with state before timestamp.
inline constexpr rowdb_table cfgdb_table_report_user_destination = {"REPORT_USER_DESTINATION", 24, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"report", ROWDB_INT, 8, 4, 0},
    {"user", ROWDB_INT, 12, 4, 0},
    {"state", ROWDB_INT, 16, 4, 0},
    {"timestamp", ROWDB_TIME, 20, 4, 0},
}};

// Last in creation order and code 38, the highest code. 848 + 4 = 852, checked in the code-map
// static_assert.
inline constexpr rowdb_table cfgdb_table_error_call = {"ERROR_CALL", 852, {
    {"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
    {"time_stamp", ROWDB_INT, 8, 4, 0},
    {"tel_num", ROWDB_TEXT, 12, 100, 0},
    {"lift_id", ROWDB_TEXT, 112, 100, 0},
    {"lift", ROWDB_INT, 212, 4, 0},
    {"lift_tel_num", ROWDB_INT, 216, 4, 0},
    {"shaft_number", ROWDB_INT, 220, 4, 0},
    {"audio_unit_position", ROWDB_INT, 224, 4, 0},
    {"solver", ROWDB_INT, 228, 4, 0},
    {"solution_time", ROWDB_INT, 232, 4, 0},
    {"type", ROWDB_INT, 236, 4, 0},
    {"call_state", ROWDB_INT, 240, 4, 0},
    {"note", ROWDB_TEXT, 244, 600, 0},
    {"state", ROWDB_INT, 844, 4, 0},
    {"timestamp", ROWDB_TIME, 848, 4, 0},
}};
// clang-format on

/* The tables in creation order, ended by nullptr: the list of cfgdb_description. */
inline constexpr const rowdb_table *cfgdb_tables[] = {&cfgdb_table_param,
                                                      &cfgdb_table_state_table,
                                                      &cfgdb_table_user_channel_type,
                                                      &cfgdb_table_user_trigger_type,
                                                      &cfgdb_table_role,
                                                      &cfgdb_table_company,
                                                      &cfgdb_table_user,
                                                      &cfgdb_table_lift,
                                                      &cfgdb_table_lift_group,
                                                      &cfgdb_table_lift_group_user,
                                                      &cfgdb_table_lines_cfg,
                                                      &cfgdb_table_line_cfg,
                                                      &cfgdb_table_checking_call,
                                                      &cfgdb_table_alarm_call,
                                                      &cfgdb_table_checking_call_last,
                                                      &cfgdb_table_alarm_call_last,
                                                      &cfgdb_table_outgoing_call,
                                                      &cfgdb_table_user_lift,
                                                      &cfgdb_table_fs_storage,
                                                      &cfgdb_table_plan,
                                                      &cfgdb_table_lift_tel_num,
                                                      &cfgdb_table_scheduler,
                                                      &cfgdb_table_task,
                                                      &cfgdb_table_smtp_client,
                                                      &cfgdb_table_shaft,
                                                      &cfgdb_table_lift_group_plan,
                                                      &cfgdb_table_report,
                                                      &cfgdb_table_report_email_destination,
                                                      &cfgdb_table_report_user_destination,
                                                      &cfgdb_table_error_call,
                                                      nullptr};

/* Number of tables in cfgdb_tables.  Compile-time code counts instead of testing for the end
** mark: comparing the address of an inline table with nullptr is no constant expression under
** the sanitizers' pointer checks. */
inline constexpr int CFGDB_TABLE_COUNT = sizeof cfgdb_tables / sizeof cfgdb_tables[0] - 1;

/* The column `name` of `t`, which must be a 4-byte INT: the lookup of the tables that name
** columns (the clean-up's rules, the roles' permissions).  Meant for constant expressions, where a
** name that is no such column fails the build at the call that gives it. */
constexpr const rowdb_column &cfgdb_int_column_of(const rowdb_table &t, const char *name) {
  // rowdb_column_of runs up to three times. If the column is not a 4-byte INT, the throw branch is
  // taken, which ends constant evaluation and fails the build. For example, FS_STORAGE's
  // maximum_size (an 8-byte INT) fails, while ROLE's user_management returns offset 112 and size
  // 4. Called at run time, it would throw a const char*.
  return rowdb_column_of(t, name).type == ROWDB_INT && rowdb_column_of(t, name).size == 4
             ? rowdb_column_of(t, name)
             : throw "the column is no 4-byte INT";
}

/* ---- table_type codes ----
** The one map from a code to its table, for both databases.  A configuration code names its
** descriptor here; a runtime code names its table and row size, which the runtime schema checks
** against its own descriptors at compile time (the runtime schema lies above this module). */
struct CfgdbCode {
  // In cfgdb_codes this is set exactly when runtime is nullptr, except code 32, where both are
  // nullptr.
  const rowdb_table *config; /* the table of a configuration code, else nullptr */
  // Only a name is kept for a runtime code, not a descriptor. codes_sound counts these entries and
  // expects 8.
  const char *runtime;       /* the table name of a runtime code, else nullptr */
  // Not checked in this module. It is 0 for configuration codes and for code 32.
  uint32_t runtime_row_size; /* the row size of a runtime code, else 0 */
};

// The array index is the code, so entries must keep their positions: 39 entries hold 30
// configuration tables, 8 runtime codes and the empty code 32. Code order differs from creation
// order; for example, code 2 is USER, which is 7th in cfgdb_tables.
inline constexpr CfgdbCode cfgdb_codes[] = {
    {&cfgdb_table_param, nullptr, 0},                    /* 0 */
    {&cfgdb_table_state_table, nullptr, 0},              /* 1 */
    {&cfgdb_table_user, nullptr, 0},                     /* 2 */
    {&cfgdb_table_role, nullptr, 0},                     /* 3 */
    {&cfgdb_table_company, nullptr, 0},                  /* 4 */
    {&cfgdb_table_user_channel_type, nullptr, 0},        /* 5 */
    {&cfgdb_table_user_trigger_type, nullptr, 0},        /* 6 */
    {nullptr, "NOTIFICATION", 24},                       /* 7 */
    {&cfgdb_table_lift, nullptr, 0},                     /* 8 */
    {&cfgdb_table_user_lift, nullptr, 0},                /* 9 */
    {&cfgdb_table_lift_group, nullptr, 0},               /* 10 */
    {nullptr, "CONNECTION", 136},                        /* 11 */
    {nullptr, "TUNNEL", 24},                             /* 12 */
    {&cfgdb_table_lines_cfg, nullptr, 0},                /* 13 */
    {nullptr, "LINES_STATE", 4244},                      /* 14 */
    {&cfgdb_table_line_cfg, nullptr, 0},                 /* 15 */
    {nullptr, "LINE_STATE", 4660},                       /* 16 */
    {nullptr, "CHECKING_CALL_PROCESSOR", 528},           /* 17 */
    {&cfgdb_table_checking_call, nullptr, 0},            /* 18 */
    {&cfgdb_table_alarm_call, nullptr, 0},               /* 19 */
    {nullptr, "FS_ROOT", 128},                           /* 20 */
    {&cfgdb_table_fs_storage, nullptr, 0},               /* 21 */
    {&cfgdb_table_plan, nullptr, 0},                     /* 22 */
    {&cfgdb_table_outgoing_call, nullptr, 0},            /* 23 */
    {&cfgdb_table_lift_tel_num, nullptr, 0},             /* 24 */
    {&cfgdb_table_scheduler, nullptr, 0},                /* 25 */
    {&cfgdb_table_task, nullptr, 0},                     /* 26 */
    {&cfgdb_table_smtp_client, nullptr, 0},              /* 27 */
    {&cfgdb_table_lift_group_user, nullptr, 0},          /* 28 */
    {&cfgdb_table_shaft, nullptr, 0},                    /* 29 */
    {&cfgdb_table_checking_call_last, nullptr, 0},       /* 30 */
    {&cfgdb_table_alarm_call_last, nullptr, 0},          /* 31 */
    {nullptr, nullptr, 0},                               /* 32: not assigned */
    {&cfgdb_table_lift_group_plan, nullptr, 0},          /* 33 */
    {&cfgdb_table_report, nullptr, 0},                   /* 34 */
    {&cfgdb_table_report_email_destination, nullptr, 0}, /* 35 */
    {&cfgdb_table_report_user_destination, nullptr, 0},  /* 36 */
    {nullptr, "TASK_STATE", 1636},                       /* 37 */
    {&cfgdb_table_error_call, nullptr, 0},               /* 38 */
};
// 39 codes. codes_sound requires 39 − 1 − 8 runtime = 30, the table count.
inline constexpr unsigned CFGDB_CODE_COUNT = sizeof cfgdb_codes / sizeof cfgdb_codes[0];

/* The entry of any code, compared as unsigned (so negatives too); nullptr outside the map. */
inline const CfgdbCode *cfgdb_code_entry(int code) {
  // The cast turns a negative code into a huge unsigned value, so one comparison rejects both
  // ends. 38 gives the last entry, while 39 and −1 give nullptr.
  return static_cast<unsigned>(code) < CFGDB_CODE_COUNT ? &cfgdb_codes[code] : nullptr;
}

/* The descriptor of a configuration code; nullptr for any other value. */
inline const rowdb_table *cfgdb_config_table(int code) {
  // Code 32 and runtime codes (for example 7) have a null config, so this returns nullptr for them
  // as for out-of-range codes. Use cfgdb_code_entry to tell those cases apart.
  const CfgdbCode *c = cfgdb_code_entry(code);
  return c != nullptr ? c->config : nullptr;
}

#endif /* ORVO_CFGDB_SCHEMA_PRIVATE_H */
