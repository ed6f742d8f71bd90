/*
** The "config" description, made from the schema's tables (cfgdb_schema_private.h), and the
** checks, run by the compiler, that keep them packed and consistent.
*/
#include "cfgdb/cfgdb_schema_private.h"

namespace {

constexpr rowdb_description make_description(const char *name, const rowdb_table *const *tables,
                                             int count) {
  rowdb_description d = {};
  for (int i = 0; name[i] != 0; i++) d.name[i] = name[i];
  for (int i = 0; i < count; i++) d.tables[i] = tables[i];
  return d;
}

}  // namespace

constexpr rowdb_description cfgdb_description =
    make_description("config", cfgdb_tables, CFGDB_TABLE_COUNT);

namespace {

constexpr uint32_t kKeyFlags = ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT;

// The record store's layout rules with an AUTOINCREMENT id, and one TIME column, named
// timestamp, in every table but PARAM.
constexpr bool table_is_sound(const rowdb_table &t) {
  if (!rowdb_table_is_packed(t, kKeyFlags)) return false;
  const int time = rowdb_column_index(t, "timestamp");
  const int times = rowdb_columns_of_type(t, ROWDB_TIME, 0);
  if (rowdb_same_name(t.name, "PARAM")) return times == 0;
  return times == 1 && time >= 0 && t.columns[time].type == ROWDB_TIME;
}

constexpr bool all_tables_sound() {
  for (int n = 0; n < CFGDB_TABLE_COUNT; n++) {
    if (!table_is_sound(*cfgdb_tables[n])) return false;
    for (int k = 0; k < n; k++)
      if (rowdb_same_name(cfgdb_tables[k]->name, cfgdb_tables[n]->name)) return false;
  }
  return CFGDB_TABLE_COUNT == 30 && cfgdb_tables[CFGDB_TABLE_COUNT] == nullptr;
}

constexpr uint32_t largest_row() {
  uint32_t largest = 0;
  for (int n = 0; n < CFGDB_TABLE_COUNT; n++)
    if (cfgdb_tables[n]->row_size > largest) largest = cfgdb_tables[n]->row_size;
  return largest;
}

// Counts columns with a given flag or kind across the schema.
constexpr int count_columns(uint32_t flag, uint32_t type, int32_t size) {
  int count = 0;
  for (int n = 0; n < CFGDB_TABLE_COUNT; n++) {
    const rowdb_table &t = *cfgdb_tables[n];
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
static_assert(count_columns(0, ROWDB_INT, 8) == 1,
              "FS_STORAGE.maximum_size is the only 8-byte integer");
static_assert(rowdb_column_of(cfgdb_table_fs_storage, "maximum_size").offset == 722 &&
                  rowdb_column_of(cfgdb_table_fs_storage, "maximum_size").size == 8,
              "FS_STORAGE.maximum_size lies unaligned at 722");

// The code map: 0..38, 32 not assigned, eight runtime codes, and the 30 configuration tables
// each under exactly one of the other codes.  Tables are told apart by name: an inline table's
// address is compared with nothing here (see CFGDB_TABLE_COUNT).
constexpr int codes_naming(const rowdb_table &t) {
  int codes = 0;
  for (unsigned c = 0; c < CFGDB_CODE_COUNT; c++)
    if (c != 32 && cfgdb_codes[c].runtime == nullptr &&
        rowdb_same_name(cfgdb_codes[c].config->name, t.name))
      codes++;
  return codes;
}

constexpr bool codes_sound() {
  int runtime = 0;
  for (unsigned c = 0; c < CFGDB_CODE_COUNT; c++)
    if (cfgdb_codes[c].runtime != nullptr) runtime++;
  for (int n = 0; n < CFGDB_TABLE_COUNT; n++)
    if (codes_naming(*cfgdb_tables[n]) != 1) return false;
  return runtime == 8 && CFGDB_CODE_COUNT - 1 - runtime == CFGDB_TABLE_COUNT;
}
static_assert(CFGDB_CODE_COUNT == 39, "table_type runs from 0 to 38");
static_assert(cfgdb_codes[32].config == nullptr && cfgdb_codes[32].runtime == nullptr,
              "code 32 is not assigned");
static_assert(codes_sound(), "every configuration table has one code, and 8 codes are runtime");
static_assert(cfgdb_codes[TT_REPORT].config->row_size == 8452 &&
                  cfgdb_codes[TT_USER].config->row_size == 1248 &&
                  cfgdb_codes[TT_LIFT].config->row_size == 868 &&
                  cfgdb_codes[TT_ROLE].config->row_size == 232 &&
                  cfgdb_codes[TT_PARAM].config->row_size == 208 &&
                  cfgdb_codes[TT_ERROR_CALL].config->row_size == 852,
              "codes name their tables");

}  // namespace
