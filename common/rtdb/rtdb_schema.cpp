/*
** The "runtime_db" schema: the eight table descriptors of runtime_db.db in creation order, and
** the compile-time checks that keep them packed.  CONNECTION, TUNNEL and NOTIFICATION are keyed
** without AUTOINCREMENT, so SQLite may hand out the id of a deleted last row again; the other
** five never reuse an id.
*/
#include "rtdb/rtdb.h"

// The table_type map of both databases: the configuration database keeps it and shares it
// with this module, inside the data layer, so that the runtime tables are checked against it
// at compile time.
#include "cfgdb/cfgdb_schema_private.h"
#include "rowdb/rowdb_private.h"

namespace {

constexpr uint32_t kPk = ROWDB_PRIMARY_KEY;
constexpr uint32_t kPkAi = ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT;

// The tables are data: one line per column, as the layout reads.
// clang-format off
constexpr rowdb_table rtdb_table_connection = {"CONNECTION", 136, {
    {"id", ROWDB_INT, 4, 4, kPk},
    {"user_id", ROWDB_INT, 8, 4, 0},
    {"lift_id", ROWDB_INT, 12, 4, 0},
    {"communicator_id", ROWDB_INT, 16, 4, 0},
    {"ip_addr", ROWDB_TEXT, 20, 100, 0},
    {"lport", ROWDB_INT, 120, 4, 0},
    {"rport", ROWDB_INT, 124, 4, 0},
    {"timestamp", ROWDB_TIME, 128, 4, 0},
    {"state", ROWDB_INT, 132, 4, 0},
}};

constexpr rowdb_table rtdb_table_tunnel = {"TUNNEL", 24, {
    {"id", ROWDB_INT, 4, 4, kPk},
    {"conn_id", ROWDB_INT, 8, 4, 0},
    {"itunnel_id", ROWDB_INT, 12, 4, 0},
    {"timestamp", ROWDB_TIME, 16, 4, 0},
    {"state", ROWDB_INT, 20, 4, 0},
}};

constexpr rowdb_table rtdb_table_notification = {"NOTIFICATION", 24, {
    {"id", ROWDB_INT, 4, 4, kPk},
    {"table_type", ROWDB_INT, 8, 4, 0},
    {"row_id", ROWDB_INT, 12, 4, 0},
    {"state", ROWDB_INT, 16, 4, 0},
    {"timestamp", ROWDB_TIME, 20, 4, 0},
}};

constexpr rowdb_table rtdb_table_line_state = {"LINE_STATE", 4660, {
    {"id", ROWDB_INT, 4, 4, kPkAi},
    {"line_cfg_id", ROWDB_INT, 8, 4, 0},
    {"remove_after_call", ROWDB_INT, 12, 4, 0},
    {"reconfigure_after_call", ROWDB_INT, 16, 4, 0},
    {"active_calls", ROWDB_INT, 20, 4, 0},
    {"line_id", ROWDB_INT, 24, 4, 0},
    {"domain", ROWDB_TEXT, 28, 512, 0},
    {"username", ROWDB_TEXT, 540, 512, 0},
    {"password", ROWDB_TEXT, 1052, 512, 0},
    {"reg_state_code", ROWDB_INT, 1564, 4, 0},
    {"reg_state_string", ROWDB_TEXT, 1568, 2048, 0},
    {"registered", ROWDB_INT, 3616, 4, 0},
    {"active", ROWDB_INT, 3620, 4, 0},
    {"state", ROWDB_INT, 3624, 4, 0},
    {"timestamp", ROWDB_TIME, 3628, 4, 0},
    {"server", ROWDB_TEXT, 3632, 512, 0},
    {"registrar", ROWDB_TEXT, 4144, 512, 0},
    {"reg_timeout", ROWDB_INT, 4656, 4, 0},
}};

constexpr rowdb_table rtdb_table_lines_state = {"LINES_STATE", 4244, {
    {"id", ROWDB_INT, 4, 4, kPkAi},
    {"local_port", ROWDB_INT, 8, 4, 0},
    {"maximum_lines_count", ROWDB_INT, 12, 4, 0},
    {"maximum_calls", ROWDB_INT, 16, 4, 0},
    {"remove_after_call", ROWDB_INT, 20, 4, 0},
    {"state", ROWDB_INT, 24, 4, 0},
    {"state_string", ROWDB_TEXT, 28, 100, 0},
    {"timestamp", ROWDB_TIME, 128, 4, 0},
    {"log_pjsip", ROWDB_INT, 132, 4, 0},
    {"rtp_type", ROWDB_INT, 136, 4, 0},
    {"transport_type", ROWDB_INT, 140, 4, 0},
    {"certificate", ROWDB_TEXT, 144, 4096, 0},
    {"rtp_port", ROWDB_INT, 4240, 4, 0},
}};

constexpr rowdb_table rtdb_table_checking_call_processor = {"CHECKING_CALL_PROCESSOR", 528, {
    {"id", ROWDB_INT, 4, 4, kPkAi},
    {"name", ROWDB_TEXT, 8, 512, 0},
    {"p_struct_pointer", ROWDB_INT, 520, 4, 0},  /* 4 bytes: no room for a 64-bit pointer */
    {"timestamp", ROWDB_TIME, 524, 4, 0},
}};

constexpr rowdb_table rtdb_table_fs_root = {"FS_ROOT", 128, {
    {"id", ROWDB_INT, 4, 4, kPkAi},
    {"drive", ROWDB_TEXT, 8, 100, 0},
    {"free_size", ROWDB_INT, 108, 8, 0},
    {"total_size", ROWDB_INT, 116, 8, 0},
    {"timestamp", ROWDB_TIME, 124, 4, 0},
}};

constexpr rowdb_table rtdb_table_task_state = {"TASK_STATE", 1636, {
    {"id", ROWDB_INT, 4, 4, kPkAi},
    {"task_id", ROWDB_INT, 8, 4, 0},
    {"result1", ROWDB_INT, 12, 4, 0},
    {"result2", ROWDB_INT, 16, 4, 0},
    {"result3", ROWDB_INT, 20, 4, 0},
    {"result4", ROWDB_INT, 24, 4, 0},
    {"strresult1", ROWDB_TEXT, 28, 400, 0},
    {"strresult2", ROWDB_TEXT, 428, 400, 0},
    {"strresult3", ROWDB_TEXT, 828, 400, 0},
    {"strresult4", ROWDB_TEXT, 1228, 400, 0},
    {"state", ROWDB_INT, 1628, 4, 0},
    {"timestamp", ROWDB_TIME, 1632, 4, 0},
}};
// clang-format on

}  // namespace

constexpr rowdb_description rtdb_description = {
    "runtime_db",
    {&rtdb_table_connection, &rtdb_table_tunnel, &rtdb_table_notification, &rtdb_table_line_state,
     &rtdb_table_lines_state, &rtdb_table_checking_call_processor, &rtdb_table_fs_root,
     &rtdb_table_task_state, nullptr}};

namespace {

// The record store's layout rules (with AUTOINCREMENT as `ai` says), one TIME column named
// timestamp, no UNIQUE and no PWD column, integers of 4 bytes except the two sizes of FS_ROOT,
// column count as listed.
constexpr bool table_is_sound(const rowdb_table &t, bool ai, int columns) {
  if (!rowdb_table_is_packed(t, ai ? kPkAi : kPk)) return false;
  for (int i = 0; i < rowdb_column_count(t); i++)
    if ((t.columns[i].flags & ROWDB_UNIQUE) != 0 || t.columns[i].type == ROWDB_PWD) return false;
  const int time = rowdb_column_index(t, "timestamp");
  const int wide = rowdb_same_name(t.name, "FS_ROOT") ? 2 : 0;
  return rowdb_column_count(t) == columns && rowdb_columns_of_type(t, ROWDB_TIME, 0) == 1 &&
         time >= 0 && t.columns[time].type == ROWDB_TIME &&
         rowdb_columns_of_type(t, ROWDB_INT, 8) == wide;
}

// Every runtime table stands in the code map under its name with its row size, and every
// runtime code of the map names one of these tables.
constexpr bool codes_match() {
  int found = 0;
  for (unsigned c = 0; c < CFGDB_CODE_COUNT; c++) {
    if (cfgdb_codes[c].runtime == nullptr) continue;
    const rowdb_table *table = nullptr;
    for (int t = 0; rtdb_description.tables[t] != nullptr; t++)
      if (rowdb_same_name(rtdb_description.tables[t]->name, cfgdb_codes[c].runtime))
        table = rtdb_description.tables[t];
    if (table == nullptr || table->row_size != cfgdb_codes[c].runtime_row_size) return false;
    found++;
  }
  int tables = 0;
  while (rtdb_description.tables[tables] != nullptr) tables++;
  return found == tables && tables == 8;
}

static_assert(table_is_sound(rtdb_table_connection, false, 9), "CONNECTION layout");
static_assert(table_is_sound(rtdb_table_tunnel, false, 5), "TUNNEL layout");
static_assert(table_is_sound(rtdb_table_notification, false, 5), "NOTIFICATION layout");
static_assert(table_is_sound(rtdb_table_line_state, true, 18), "LINE_STATE layout");
static_assert(table_is_sound(rtdb_table_lines_state, true, 13), "LINES_STATE layout");
static_assert(table_is_sound(rtdb_table_checking_call_processor, true, 4),
              "CHECKING_CALL_PROCESSOR layout");
static_assert(table_is_sound(rtdb_table_fs_root, true, 5), "FS_ROOT layout");
static_assert(table_is_sound(rtdb_table_task_state, true, 12), "TASK_STATE layout");
static_assert(rtdb_table_fs_root.columns[2].size == 8 && rtdb_table_fs_root.columns[3].size == 8,
              "FS_ROOT.free_size and total_size are 8-byte integers");
static_assert(codes_match(), "the table_type codes name the runtime tables and their sizes");

}  // namespace
