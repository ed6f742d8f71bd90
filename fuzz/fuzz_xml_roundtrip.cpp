/*
** libFuzzer target for the round trip of rows through the XML export and import, over the whole
** configuration schema.  The input's first byte gives the settings (fuzz_support.h), the rest is
** read as an export would be, line by line with the record store's one-line helpers, into rows
** that rowdb_insert writes into an empty database.  Its export, written twice, must be the same
** bytes both times, and imported into another empty database it must give every row back, value
** by value, as the contracts say:
** - the rows hold what was inserted, but for the double quotes of texts, read as apostrophes,
**   and the times, which the insert takes from the clock;
** - with the legacy code-page conversion, a text that is not strict UTF-8 is read as text of the
**   legacy code page and cut to its column, before a character that does not fit whole;
** - with the switch bit set the export is rewritten as another writer might have written it:
**   the rows of each table in the opposite order, and the id left out of the rows whose place
**   in their table has its bit set in the low six bits of the settings.  A row without id takes
**   none that a row of the file holds, nor one that the file's counter says was given: such rows
**   get theirs after every row of the file, in file order, above the larger of their table's
**   counter and the largest id of its other rows where all of them fit below 2147483648, else
**   above that largest id, and a table whose ids would pass 2147483647 refuses the file;
** - the counters are the larger of the file's and the largest id.
** Where nothing changed by contract, the two databases' exports are the same bytes.
*/
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cfgdb/cfgdb.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "rowdb/rowdb.h"
#include "rowdb/rowdb_private.h"

namespace {

/* Rows inserted per input at most: enough for every table, few enough for quick runs. */
const int kMaxRows = 200;

rowdb_handle g_a, g_b;
std::string g_input, g_export1, g_export2, g_rewritten, g_export_b;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  g_export1 = fuzz::temp_path("rt_export1.xml");
  g_export2 = fuzz::temp_path("rt_export2.xml");
  g_rewritten = fuzz::temp_path("rt_rewritten.xml");
  g_export_b = fuzz::temp_path("rt_export_b.xml");
  if (rowdb_open(&g_a, "fuzz_a", &cfgdb_description, ROWDB_OPEN_MEMORY) != 0 ||
      rowdb_open(&g_b, "fuzz_b", &cfgdb_description, ROWDB_OPEN_MEMORY) != 0)
    abort();
}

using Row = std::vector<unsigned char>;

std::string field_text(const rowdb_column &c, const Row &row) {
  const char *p = (const char *)row.data() + c.offset;
  return std::string(p, strnlen(p, (size_t)c.size));
}

int64_t field_int(const rowdb_column &c, const Row &row) {
  const unsigned char *p = row.data() + c.offset;
  switch (c.size) {
    case 1:
      return rowdb_get<int8_t>(p, 0);
    case 2:
      return rowdb_get<int16_t>(p, 0);
    case 4:
      return rowdb_get<int32_t>(p, 0);
    default:
      return rowdb_get<int64_t>(p, 0);
  }
}

bool strict_utf8(const std::string &text) {
  platform_utf8_check check;
  platform_utf8_check_init(&check);
  platform_utf8_check_piece(&check, text.data(), text.size());
  return platform_utf8_check_strict(&check) != 0;
}

/* What a text column of `size` bytes holds after the import read `text` with the conversion
** `convert`: a text that is not strict UTF-8 is converted from the legacy code page, and a text
** longer than the column is cut to it before the character that does not fit whole. */
std::string imported_text(const std::string &text, int size, int convert) {
  if (!convert || strict_utf8(text)) return text;
  char *u = platform_legacy_to_utf8(text.c_str());
  if (u == nullptr) fuzz::broken("the legacy code page cannot be converted");
  std::string conv = u;
  free(u);
  size_t room = (size_t)size - 1;
  if (conv.size() <= room) return conv;
  while (room > 0 && ((unsigned char)conv[room] & 0xC0) == 0x80) room--;
  return conv.substr(0, room);
}

/* One row as the insert was given it and its id in the database. */
struct Inserted {
  const rowdb_table *table;
  Row row;
};

/* Reads the input as an export, line by line, and inserts its rows into `h`. */
std::vector<Inserted> insert_rows(rowdb_handle *h, const char *data, size_t size) {
  std::vector<Inserted> out;
  const rowdb_table *table = nullptr;
  Row row;
  bool in_row = false;
  int rows = 0;
  std::string line;
  for (size_t at = 0; at < size && rows < kMaxRows;) {
    const char *nl = (const char *)memchr(data + at, '\n', size - at);
    size_t end = nl ? (size_t)(nl - data) : size;
    line.assign(data + at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    char *name = nullptr, *value = nullptr;
    int kind = rowdb_xml_classify_line(line.c_str(), &name, &value);
    if (kind == ROWDB_XML_TABLE) {
      table = name ? rowdb_find_table(h, name) : nullptr;
      in_row = false;
    } else if (kind == ROWDB_XML_ROW && table != nullptr) {
      row.assign(table->row_size, 0);
      rowdb_put32(row.data(), ROWDB_ROW_SIZE_OFFSET, (int32_t)table->row_size);
      in_row = true;
    } else if (kind == ROWDB_XML_COLUMN && in_row && name && value) {
      char *text = rowdb_xml_unescape(value);
      if (text != nullptr) rowdb_parse_value(table, row.data(), name, text);
      free(text);
    } else if (kind == ROWDB_XML_ROW_END && in_row) {
      in_row = false;
      rows++;
      Row given = row;
      int id = 0;
      if (rowdb_insert(h, table->name, row.data(), &id) == 0) {
        rowdb_put32(given.data(), ROWDB_ID_OFFSET, id);
        out.push_back({table, given});
      }
    }
    free(name);
    free(value);
  }
  return out;
}

std::vector<Row> select_rows(rowdb_handle *h, const rowdb_table *t) {
  void *block = nullptr;
  int count = 0;
  if (rowdb_select(h, t->name, nullptr, &block, &count, 0, 0) != 0)
    fuzz::broken("cannot select %s: %s", t->name, rowdb_last_error());
  std::vector<Row> rows;
  for (int i = 0; i < count; i++) {
    const unsigned char *p = (const unsigned char *)block + (size_t)i * t->row_size;
    rows.emplace_back(p, p + t->row_size);
  }
  free(block);
  return rows;
}

int32_t row_id(const Row &row) { return rowdb_get32(row.data(), ROWDB_ID_OFFSET); }

/* Compares column by column what a row holds with what it should hold; `times`: compare the
** time columns too. */
void compare_row(const char *what, const rowdb_table *t, const Row &want, const Row &got,
                 bool times, int convert) {
  for (int i = 0; i < rowdb_column_count(*t); i++) {
    const rowdb_column &c = t->columns[i];
    switch (c.type) {
      case ROWDB_TIME:
        if (!times) break;
        /* fall through */
      case ROWDB_INT:
        if (field_int(c, want) != field_int(c, got))
          fuzz::broken("%s: %s.%s of row %d is %lld, not %lld", what, t->name, c.name, row_id(want),
                       (long long)field_int(c, got), (long long)field_int(c, want));
        break;
      case ROWDB_TEXT:
      case ROWDB_PWD: {
        std::string w = field_text(c, want);
        if (c.type == ROWDB_TEXT) w = imported_text(w, c.size, convert);
        std::string g = field_text(c, got);
        if (w != g)
          fuzz::broken("%s: %s.%s of row %d is \"%s\", not \"%s\"", what, t->name, c.name,
                       row_id(want), g.c_str(), w.c_str());
        break;
      }
      default:
        break;
    }
  }
}

/* The counters of `h` by table name. */
std::map<std::string, int64_t> counters(rowdb_handle *h) {
  std::map<std::string, int64_t> out;
  if (!fuzz::has_sequence(h)) return out;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(h->db, "SELECT name, seq FROM sqlite_sequence", -1, &st, nullptr) != 0)
    fuzz::broken("cannot read the counters: %s", sqlite3_errmsg(h->db));
  while (sqlite3_step(st) == SQLITE_ROW)
    out[(const char *)sqlite3_column_text(st, 0)] = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  return out;
}

/* The export rewritten as another writer might have written it: in each table of the
** description, the rows in the opposite order, and the id line left out of the rows whose place
** has its bit set in `drop`. */
std::string rewrite(const std::string &xml, rowdb_handle *h, unsigned drop,
                    std::map<const rowdb_table *, std::vector<bool>> *dropped) {
  std::string out;
  std::vector<std::string> rows;
  const rowdb_table *table = nullptr;
  std::string row;
  const std::string id_line = "\t\t<KX4ServerColumn name=\"id\">";
  for (size_t at = 0; at < xml.size();) {
    size_t nl = xml.find('\n', at);
    std::string line = xml.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
    at = nl == std::string::npos ? xml.size() : nl + 1;
    char *name = nullptr;
    int kind = rowdb_xml_classify_line(line.c_str(), &name, nullptr);
    if (kind == ROWDB_XML_TABLE) {
      table = name ? rowdb_find_table(h, name) : nullptr;
      out += line;
    } else if (table == nullptr) {
      out += line;
    } else if (kind == ROWDB_XML_ROW) {
      row = line;
    } else if (kind == ROWDB_XML_COLUMN) {
      row += line;
    } else if (kind == ROWDB_XML_ROW_END) {
      rows.push_back(row + line);
    } else if (kind == ROWDB_XML_TABLE_END) {
      std::vector<bool> &lost = (*dropped)[table];
      for (size_t i = rows.size(); i-- > 0;) {
        std::string r = rows[i];
        bool drop_it = (drop >> (lost.size() % 6)) & 1;
        size_t p = r.find(id_line);
        if (drop_it && p != std::string::npos) r.erase(p, r.find('\n', p) + 1 - p);
        lost.push_back(drop_it);
        out += r;
      }
      rows.clear();
      table = nullptr;
      out += line;
    }
    free(name);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size == 0) return 0;
  const fuzz::Settings s = fuzz::read_settings(data[0]);
  const unsigned drop = data[0] & 0x3f;
  fuzz::empty_database(&g_a);
  fuzz::empty_database(&g_b);

  /* The rows inserted are the rows the database holds. */
  std::vector<Inserted> inserted = insert_rows(&g_a, (const char *)data + 1, size - 1);
  const rowdb_description &d = cfgdb_description;
  std::map<const rowdb_table *, std::vector<Row>> a_rows;
  for (int t = 0; d.tables[t] != nullptr; t++) a_rows[d.tables[t]] = select_rows(&g_a, d.tables[t]);
  for (const Inserted &in : inserted) {
    const Row *found = nullptr;
    for (const Row &r : a_rows[in.table])
      if (row_id(r) == row_id(in.row)) found = &r;
    if (found == nullptr) fuzz::broken("an inserted row of %s is missing", in.table->name);
    Row want = in.row;
    for (int i = 0; i < rowdb_column_count(*in.table); i++) {
      const rowdb_column &c = in.table->columns[i];
      if (c.type != ROWDB_TEXT) continue;
      for (int k = 0; k < c.size && want[(size_t)c.offset + k] != 0; k++)
        if (want[(size_t)c.offset + k] == '"') want[(size_t)c.offset + k] = '\'';
    }
    compare_row("insert", in.table, want, *found, false, 0);
  }

  /* Two exports of one database are the same bytes. */
  if (rowdb_xml_export(&g_a, g_export1.c_str(), 12) != 0 ||
      rowdb_xml_export(&g_a, g_export2.c_str(), 12) != 0)
    fuzz::broken("the export failed: %s", rowdb_last_error());
  const std::string exported = fuzz::read_file(g_export1);
  if (exported != fuzz::read_file(g_export2)) fuzz::broken("two exports of one database differ");

  std::map<const rowdb_table *, std::vector<bool>> dropped;
  std::string file = g_export1;
  if (s.flag) {
    std::string rewritten = rewrite(exported, &g_a, drop, &dropped);
    fuzz::write_file(g_rewritten, rewritten.data(), rewritten.size());
    file = g_rewritten;
  }
  int r = rowdb_xml_import(&g_b, file.c_str(), s.convert);

  /* Where the rows of each table go: their own ids, or for rows without id the next ones above
  ** the file's counter of the table or the largest id of its other rows, in file order. */
  bool out_of_ids = false, unchanged = !s.flag;
  std::map<std::string, int64_t> a_counters = counters(&g_a);
  std::map<const rowdb_table *, std::map<int32_t, const Row *>> want;
  for (int t = 0; d.tables[t] != nullptr; t++) {
    const rowdb_table *table = d.tables[t];
    std::vector<const Row *> order;
    for (const Row &row : a_rows[table]) order.push_back(&row);
    if (s.flag) std::reverse(order.begin(), order.end());
    const std::vector<bool> &lost = dropped[table];
    int64_t largest = 0, without = 0;
    for (size_t i = 0; i < order.size(); i++) {
      if (i < lost.size() && lost[i]) {
        without++;
      } else if (row_id(*order[i]) > largest) {
        largest = row_id(*order[i]);
      }
    }
    auto counter = a_counters.find(table->name);
    if (without > 0 && counter != a_counters.end() && counter->second > largest &&
        counter->second <= INT32_MAX - without)
      largest = counter->second;
    for (size_t i = 0; i < order.size(); i++) {
      int64_t id = row_id(*order[i]);
      if (i < lost.size() && lost[i]) id = ++largest;
      if (id > INT32_MAX) {
        out_of_ids = true;
        break;
      }
      want[table][(int32_t)id] = order[i];
    }
  }
  if (out_of_ids) {
    if (r == 0) fuzz::broken("rows without id were given ids beyond 2147483647");
    for (int t = 0; d.tables[t] != nullptr; t++)
      if (!select_rows(&g_b, d.tables[t]).empty())
        fuzz::broken("a refused import kept rows of %s", d.tables[t]->name);
    return 0;
  }
  if (r != 0) fuzz::broken("the import refused an export: %s", rowdb_last_error());

  std::map<std::string, int64_t> b_counters = counters(&g_b);
  for (int t = 0; d.tables[t] != nullptr; t++) {
    const rowdb_table *table = d.tables[t];
    std::vector<Row> got = select_rows(&g_b, table);
    if (got.size() != want[table].size())
      fuzz::broken("%s holds %zu rows after the round trip, not %zu", table->name, got.size(),
                   want[table].size());
    int64_t largest = 0;
    for (const Row &row : got) {
      auto it = want[table].find(row_id(row));
      if (it == want[table].end())
        fuzz::broken("%s holds row %d that it should not", table->name, row_id(row));
      Row expected = *it->second;
      rowdb_put32(expected.data(), ROWDB_ID_OFFSET, row_id(row));
      compare_row("round trip", table, expected, row, true, s.convert);
      for (int i = 0; i < rowdb_column_count(*table); i++) {
        const rowdb_column &c = table->columns[i];
        if (c.type == ROWDB_TEXT && field_text(c, *it->second) != field_text(c, row))
          unchanged = false;
      }
      if (row_id(row) > largest) largest = row_id(row);
    }
    auto b = b_counters.find(table->name);
    if (b != b_counters.end()) {
      auto a = a_counters.find(table->name);
      int64_t expected = a != a_counters.end() && a->second > largest ? a->second : largest;
      if (b->second != expected)
        fuzz::broken("the counter of %s is %lld, not %lld", table->name, (long long)b->second,
                     (long long)expected);
    }
  }
  if (unchanged) {
    if (rowdb_xml_export(&g_b, g_export_b.c_str(), 12) != 0)
      fuzz::broken("the export failed: %s", rowdb_last_error());
    if (fuzz::read_file(g_export_b) != exported)
      fuzz::broken("the export of the imported database differs from the export it came from");
  }
  return 0;
}
