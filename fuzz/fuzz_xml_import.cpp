/*
** libFuzzer target for the XML import, over the whole configuration schema.  The input's first
** byte gives the settings (fuzz_support.h), its second byte the feed's (below), the rest is the
** file.  Each file is imported twice into databases that hold the same few rows: once in the
** blocks the import picks itself and once in small blocks of 1 to 1,025 bytes, so that lines
** are cut into pieces at every place; the two must agree in result, rows, counters and emptied
** passwords (where both refuse, their reasons may differ).  With the switch bit set the file is
** read behind 4 MiB of lines that no import reads, so that the first import reads and parses on
** its helper thread while the second stays on one thread.  With bit 6 of the second byte set,
** the second import reads the same bytes the way an upgrade reads its export: from a feed that
** another thread fills as it goes, in pieces whose sizes come from the input (each one byte
** more than its first byte's value times the size that bits 0-5 give); its size unknown, it
** reads on its helper thread unless the switch bit keeps it on one.  Every import must keep
** the promises of its contract: a file with a NUL byte anywhere is refused; no id outside 32
** bits and no counter above 2147483647 is stored; a refused file leaves the database as it was.
** A database a file was imported into must come back whole from its own export: imported
** again, it holds the same rows, and its two exports are the same bytes; with the feed's bit
** set, that export is handed to the import as it is written, as an upgrade's is.  The input is
** also parsed into every column of a few tables and written back as an SQL literal, and the
** escape must undo the unescape.  Any crash, leak or out-of-bounds access is a fault too.
*/
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfgdb/cfgdb.h"
#include "fuzz_support.h"
#include "rowdb/rowdb.h"
#include "rowdb/rowdb_private.h"
#include "xml_tables.h"

namespace {

/* The files are read behind this many bytes of lines without a key when the switch is set: past
** the size from which the import reads on a helper thread. */
const size_t kPadding = (4u << 20) + 1024;

/* The input's second byte: whether the second import reads through a feed (bit 6), and the
** size by which a piece's first byte is multiplied (bits 0-5, fuzz::size_setting). */
struct FeedSettings {
  bool on;
  size_t factor;
};

FeedSettings read_feed_settings(uint8_t b) { return {(b & 0x40) != 0, fuzz::size_setting(b)}; }

struct Outcome {
  int result;
  std::string reason;
  std::vector<std::string> rows;
  int emptied;
  std::vector<std::string> emptied_tables;
  std::vector<std::pair<std::string, int>> left_out; /* rows refused, by table */
};

rowdb_handle g_a, g_b, g_c;
std::vector<std::string> g_start_a, g_start_b; /* what a and b hold before each import */
std::string g_plain, g_padded, g_padding, g_export1, g_export2;

/* A few rows that every import meets in its database: a unique name, a user and a lift with
** their passwords, a counter above its ids.  Their times are fixed, so both databases agree. */
void put_start_rows(rowdb_handle *h) {
  struct Value {
    const rowdb_table *table;
    int32_t id;
    const char *column, *text;
  };
  static const Value kValues[] = {
      {&cfgdb_table_param, 3, "name", "start"},        {&cfgdb_table_param, 3, "value", "kept"},
      {&cfgdb_table_user, 7, "username", "Admin"},     {&cfgdb_table_user, 7, "password", "s3cret"},
      {&cfgdb_table_lift, 2, "name", "lift \xc3\xbc"}, {&cfgdb_table_lift, 2, "password", "1234"},
  };
  for (size_t i = 0; i < sizeof kValues / sizeof kValues[0];) {
    const rowdb_table *t = kValues[i].table;
    std::vector<unsigned char> row(t->row_size, 0);
    rowdb_put32(row.data(), ROWDB_ROW_SIZE_OFFSET, (int32_t)t->row_size);
    rowdb_put32(row.data(), ROWDB_ID_OFFSET, kValues[i].id);
    for (; i < sizeof kValues / sizeof kValues[0] && kValues[i].table == t; i++)
      rowdb_parse_value(t, row.data(), kValues[i].column, kValues[i].text);
    if (rowdb_insert(h, t->name, row.data(), nullptr) != 0)
      fuzz::broken("cannot insert a start row: %s", rowdb_last_error());
  }
  if (rowdb_exec(h,
                 "UPDATE USER SET timestamp = 1000000; UPDATE LIFT SET timestamp = 1000000; "
                 "UPDATE sqlite_sequence SET seq = 40 WHERE name = 'USER'",
                 nullptr, nullptr) != 0)
    fuzz::broken("cannot fix the start rows: %s", rowdb_last_error());
}

void reset(rowdb_handle *h, std::vector<std::string> *start) {
  fuzz::empty_database(h);
  put_start_rows(h);
  *start = fuzz::dump(h);
}

void open_memory(rowdb_handle *h) {
  if (rowdb_open(h, "fuzz", &cfgdb_description, ROWDB_OPEN_MEMORY) != 0) abort();
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  g_plain = fuzz::temp_path("plain.xml");
  g_padded = fuzz::temp_path("padded.xml");
  g_export1 = fuzz::temp_path("export1.xml");
  g_export2 = fuzz::temp_path("export2.xml");
  std::string line(1023, 'x');
  line += '\n';
  while (g_padding.size() < kPadding) g_padding += line;
  g_padding.resize(kPadding);
  fuzz::write_file(g_padded, g_padding.data(), g_padding.size());
  open_memory(&g_a);
  open_memory(&g_b);
  open_memory(&g_c);
  reset(&g_a, &g_start_a);
  reset(&g_b, &g_start_b);
}

/* Writes the file of the input: the plain file, or the padded one with the input after its
** padding. */
const std::string &write_input(const uint8_t *data, size_t size, bool padded) {
  if (!padded) {
    fuzz::write_file(g_plain, data, size);
    return g_plain;
  }
  int fd = open(g_padded.c_str(), O_WRONLY);
  if (fd < 0 || ftruncate(fd, (off_t)kPadding) != 0 ||
      (size > 0 && pwrite(fd, data, size, (off_t)kPadding) != (ssize_t)size) || close(fd) != 0)
    abort();
  return g_padded;
}

/* One import, `import`, with the given block (0: the import's own) and helper thread allowed or
** not. */
Outcome run_import(rowdb_handle *h, size_t block, bool thread,
                   const std::function<int(RowdbXmlImportSummary *)> &import) {
  size_t old_block = rowdb_xml_test_block_size(block);
  int old_thread = rowdb_xml_test_import_thread(thread ? 1 : 0);
  Outcome o;
  RowdbXmlImportSummary summary;
  o.result = import(&summary);
  o.reason = o.result != 0 ? rowdb_last_error() : "";
  rowdb_xml_test_block_size(old_block);
  rowdb_xml_test_import_thread(old_thread);
  o.emptied = summary.passwords_emptied;
  o.emptied_tables = summary.tables;
  o.left_out = summary.rows_left_out;
  o.rows = fuzz::dump(h);
  return o;
}

Outcome import_file(rowdb_handle *h, const std::string &path, int convert, size_t block,
                    bool thread) {
  return run_import(h, block, thread, [&](RowdbXmlImportSummary *summary) {
    return rowdb_xml_import_summarized(h, path.c_str(), convert, summary);
  });
}

/* The import of the bytes that `write`, on a thread of its own, hands to a feed and ends it
** with. */
Outcome import_fed(rowdb_handle *h, const std::function<void(RowdbXmlFeed *)> &write, int convert,
                   size_t block, bool thread) {
  return run_import(h, block, thread, [&](RowdbXmlImportSummary *summary) {
    RowdbXmlFeed feed;
    std::thread writer([&] { write(&feed); });
    int rc = rowdb_xml_import_feed(h, &feed, convert, summary);
    writer.join(); /* the import stopped the feed: no put waits any more */
    return rc;
  });
}

/* Hands the bytes of the padded or plain file to `feed`: the padding at once, the input in
** pieces of 1 + its first byte's value times `factor` bytes; then ends the feed. */
void put_pieces(RowdbXmlFeed *feed, const uint8_t *data, size_t size, bool padded, size_t factor) {
  if (padded) feed->put(g_padding.data(), g_padding.size());
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(size - at, 1 + data[at] * factor);
    feed->put((const char *)data + at, n);
    at += n;
  }
  feed->end(true);
}

/* The promises of every import, whatever the file. */
void check_promises(const char *which, const Outcome &o, const std::vector<std::string> &start,
                    rowdb_handle *h, bool has_nul) {
  if (o.result != 0 && o.result != 1) fuzz::broken("%s import gave %d", which, o.result);
  if (has_nul && o.result == 0) fuzz::broken("%s import kept a file with a NUL byte", which);
  if (o.result != 0) {
    if (o.rows != start)
      fuzz::broken("%s import refused the file (%s) but changed the database at %s", which,
                   o.reason.c_str(), fuzz::first_difference(start, o.rows).c_str());
    return;
  }
  for (int t = 0; h->description->tables[t] != nullptr; t++) {
    const rowdb_table *table = h->description->tables[t];
    const char *id = rowdb_column_flagged(*table, ROWDB_PRIMARY_KEY)->name;
    if (fuzz::query_int(h, std::string("SELECT count(*) FROM ") + table->name + " WHERE " + id +
                               " > 2147483647 OR " + id + " < -2147483648") != 0)
      fuzz::broken("%s import stored an id beyond 32 bits in %s", which, table->name);
  }
  if (fuzz::has_sequence(h) &&
      fuzz::query_int(h, "SELECT count(*) FROM sqlite_sequence WHERE seq > 2147483647") != 0)
    fuzz::broken("%s import stored a counter above 2147483647", which);
}

/* Whether a row of `h` has the id 0, which an import reads as a row without id. */
bool has_id_zero(rowdb_handle *h) {
  for (int t = 0; h->description->tables[t] != nullptr; t++)
    if (fuzz::query_int(h, std::string("SELECT count(*) FROM ") + h->description->tables[t]->name +
                               " WHERE id = 0") != 0)
      return true;
  return false;
}

/* The export of `h` into the file g_export1 imported into g_c: once written, or, when `fed`,
** handed to the import as it is written, as an upgrade does. */
Outcome export_and_import(rowdb_handle *h, int convert, bool fed) {
  if (!fed) {
    if (rowdb_xml_export(h, g_export1.c_str(), 12) != 0)
      fuzz::broken("the export failed: %s", rowdb_last_error());
    return import_file(&g_c, g_export1, convert, 0, true);
  }
  int fd = open(g_export1.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::broken("cannot create the export file: %s", strerror(errno));
  int exported = 1;
  std::string why;
  Outcome o = import_fed(
      &g_c,
      [&](RowdbXmlFeed *feed) {
        exported = rowdb_xml_export_fd_feeding(h, fd, 12, feed);
        if (exported != 0) why = rowdb_last_error(); /* this thread's */
      },
      convert, 0, true);
  if (close(fd) != 0) fuzz::broken("cannot close the export file: %s", strerror(errno));
  if (exported != 0) fuzz::broken("the export that feeds the import failed: %s", why.c_str());
  return o;
}

/* A database an import filled comes back whole from its export: the export imported into an
** empty database gives the same rows and counters, and the two databases' exports are the same
** bytes.  A row stored under id 0 would be read as a row without id and given another: such a
** database is left out. */
void check_round_trip(rowdb_handle *h, const Outcome &first, int convert, bool fed) {
  if (has_id_zero(h)) return;
  Outcome again = export_and_import(h, convert, fed);
  if (again.result != 0)
    fuzz::broken("the export of an imported database was refused: %s", again.reason.c_str());
  if (again.rows != first.rows)
    fuzz::broken("an imported database changed through its export at %s",
                 fuzz::first_difference(first.rows, again.rows).c_str());
  if (again.emptied != 0) fuzz::broken("the export of an imported database lost passwords");
  if (rowdb_xml_export(&g_c, g_export2.c_str(), 12) != 0)
    fuzz::broken("the second export failed: %s", rowdb_last_error());
  if (fuzz::read_file(g_export1) != fuzz::read_file(g_export2))
    fuzz::broken("two exports of the same rows differ");
  fuzz::empty_database(&g_c);
}

void check_values(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  std::vector<char> out(ROWDB_PWD_HEX_MAX + 16 + 2 * 4096);
  for (int t = 0; xl_description.tables[t]; t++) {
    const rowdb_table *tab = xl_description.tables[t];
    std::vector<unsigned char> row(tab->row_size, 0);
    for (const rowdb_column *c = tab->columns; c->name[0]; c++) {
      rowdb_parse_value(tab, row.data(), c->name, text.c_str());
      rowdb_format_value(c, row.data(), out.data(), (int)out.size(), 1);
      rowdb_format_value(c, row.data(), out.data(), 8, 0);
    }
  }
  char *u = rowdb_xml_unescape(text.c_str());
  if (u) {
    char *e = rowdb_xml_escape(u);
    char *u2 = e ? rowdb_xml_unescape(e) : nullptr;
    if (u2 && strcmp(u, u2) != 0) fuzz::broken("the escape of \"%s\" unescapes to \"%s\"", u, u2);
    free(u2);
    free(e);
    free(u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  if (size < 2) return 0;
  const fuzz::Settings s = fuzz::read_settings(data[0]);
  const FeedSettings fed = read_feed_settings(data[1]);
  data += 2;
  size -= 2;
  const bool has_nul = memchr(data, 0, size) != nullptr;
  const std::string &path = write_input(data, size, s.flag);
  /* Behind the padding the small blocks are kept above a few hundred bytes: a byte at a time,
  ** 4 MiB would take most of a run. */
  const size_t small = s.flag && s.block < 512 ? s.block + 512 : s.block;
  Outcome a = import_file(&g_a, path, s.convert, 0, true);
  auto put = [&](RowdbXmlFeed *feed) { put_pieces(feed, data, size, s.flag, fed.factor); };
  Outcome b = fed.on ? import_fed(&g_b, put, s.convert, small, !s.flag)
                     : import_file(&g_b, path, s.convert, small, !s.flag);
  const char *how = fed.on ? " through the feed" : "";
  check_promises("the first", a, g_start_a, &g_a, has_nul);
  check_promises("the second", b, g_start_b, &g_b, has_nul);
  if (a.result != b.result)
    fuzz::broken("blocks of the import's own gave %d (%s), blocks of %zu bytes%s gave %d (%s)",
                 a.result, a.reason.c_str(), small, how, b.result, b.reason.c_str());
  if (a.rows != b.rows)
    fuzz::broken("the two imports%s stored different rows at %s", how,
                 fuzz::first_difference(a.rows, b.rows).c_str());
  if (a.result == 0 && (a.emptied != b.emptied || a.emptied_tables != b.emptied_tables))
    fuzz::broken("the two imports%s emptied %d and %d passwords", how, a.emptied, b.emptied);
  if (a.result == 0 && a.left_out != b.left_out)
    fuzz::broken("the two imports%s left out rows of %zu and %zu tables", how, a.left_out.size(),
                 b.left_out.size());
  if (a.result == 0) {
    check_round_trip(&g_a, a, s.convert, fed.on);
    reset(&g_a, &g_start_a);
    reset(&g_b, &g_start_b);
  }
  check_values(data, size);
  return 0;
}
