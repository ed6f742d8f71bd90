/*
** The "config" description, made from the schema's tables (cfgdb_schema_private.h), and the
** checks, run by the compiler, that keep them packed and consistent.
*/
#include "cfgdb/cfgdb_schema_private.h"

namespace {

constexpr rowdb_description make_description(const char *name, const rowdb_table *const *tables) {
  rowdb_description d = {};
  for (int i = 0; name[i] != 0; i++) d.name[i] = name[i];
  for (int i = 0; tables[i] != nullptr; i++) d.tables[i] = tables[i];
  return d;
}

}  // namespace

constexpr rowdb_description cfgdb_description = make_description("config", cfgdb_tables);

namespace {

constexpr uint32_t kKeyFlags = ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT;

// The record store's layout rules with an AUTOINCREMENT id, and one TIME column, named
// timestamp, in every table but PARAM.
constexpr bool table_is_sound(const rowdb_table &t) {
  if (!rowdb_table_is_packed(t, kKeyFlags)) return false;
  const rowdb_column *time = rowdb_column_named(t, "timestamp");
  const int times = rowdb_columns_of_type(t, ROWDB_TIME, 0);
  if (rowdb_same_name(t.name, "PARAM")) return times == 0;
  return times == 1 && time != nullptr && time->type == ROWDB_TIME;
}

constexpr bool all_tables_sound() {
  int n = 0;
  for (; cfgdb_description.tables[n] != nullptr; n++) {
    if (!table_is_sound(*cfgdb_description.tables[n])) return false;
    for (int k = 0; k < n; k++)
      if (rowdb_same_name(cfgdb_description.tables[k]->name, cfgdb_description.tables[n]->name))
        return false;
  }
  return n == 30;
}

constexpr uint32_t largest_row() {
  uint32_t largest = 0;
  for (int n = 0; cfgdb_description.tables[n] != nullptr; n++)
    if (cfgdb_description.tables[n]->row_size > largest)
      largest = cfgdb_description.tables[n]->row_size;
  return largest;
}

// Counts columns with a given flag or kind across the schema.
constexpr int count_columns(uint32_t flag, uint32_t type, int32_t size) {
  int count = 0;
  for (int n = 0; cfgdb_description.tables[n] != nullptr; n++) {
    const rowdb_table &t = *cfgdb_description.tables[n];
    for (int k = 0; k < rowdb_column_count(t); k++) {
      const rowdb_column &c = t.columns[k];
      if ((flag != 0 && (c.flags & flag) != 0) ||
          (flag == 0 && c.type == type && (size == 0 || c.size == size)))
        count++;
    }
  }
  return count;
}

static_assert(all_tables_sound(), "a config table breaks the packed layout rules");
static_assert(largest_row() == 8452, "the largest config row is REPORT's 8452 bytes");
static_assert(rowdb_column_count(cfgdb_table_scheduler) == 59, "SCHEDULER has 59 columns");
static_assert(count_columns(ROWDB_UNIQUE, 0, 0) == 5, "exactly five UNIQUE columns");
static_assert(count_columns(0, ROWDB_PWD, 0) == 3, "exactly three password columns");
static_assert(count_columns(0, ROWDB_INT, 8) == 1, "FS_STORAGE.maximum_size is the only 8-byte integer");
static_assert(rowdb_column_of(cfgdb_table_fs_storage, "maximum_size").offset == 722 &&
                  rowdb_column_of(cfgdb_table_fs_storage, "maximum_size").size == 8,
              "FS_STORAGE.maximum_size lies unaligned at 722");

// The code map: 0..38, each configuration table under exactly one code, eight runtime codes.
constexpr bool codes_sound() {
  int config = 0, runtime = 0;
  for (unsigned c = 0; c < CFGDB_CODE_COUNT; c++) {
    if (cfgdb_codes[c].config != nullptr && cfgdb_codes[c].runtime != nullptr) return false;
    if (cfgdb_codes[c].runtime != nullptr) runtime++;
    if (cfgdb_codes[c].config == nullptr) continue;
    config++;
    int listed = 0;
    for (int t = 0; cfgdb_tables[t] != nullptr; t++)
      if (cfgdb_tables[t] == cfgdb_codes[c].config) listed++;
    if (listed != 1) return false;
  }
  return config == 30 && runtime == 8;
}
static_assert(CFGDB_CODE_COUNT == 39, "table_type runs from 0 to 38");
static_assert(codes_sound(), "every configuration table has one code, and 8 codes are runtime");
static_assert(cfgdb_codes[32].config == nullptr && cfgdb_codes[32].runtime == nullptr,
              "code 32 is not assigned");
static_assert(cfgdb_code_row_size(TT_REPORT) == 8452 && cfgdb_code_row_size(TT_USER) == 1248 &&
                  cfgdb_code_row_size(TT_LIFT) == 868 && cfgdb_code_row_size(TT_ROLE) == 232 &&
                  cfgdb_code_row_size(TT_PARAM) == 208 && cfgdb_code_row_size(TT_ERROR_CALL) == 852,
              "codes name their tables");

}  // namespace
