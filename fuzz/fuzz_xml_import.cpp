/*
** libFuzzer target for the XML import and the value parser.  Each input is written to a file
** and imported into an in-memory database of a small description of its own, once as is and
** once through the legacy code-page conversion; the input is also parsed into every column of
** every table and written back as an SQL literal, and the escape must undo the unescape.
** Any crash, leak or out-of-bounds access is a fault; the results themselves only have to be
** 0 or 1.
*/
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rowdb/rowdb.h"
#include "xml_tables.h"

namespace {

rowdb_handle g_db;
std::string g_path;

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/fuzz_xml_import.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  close(fd);
  g_path = tmpl;
  atexit([] { unlink(g_path.c_str()); });
  if (rowdb_open(&g_db, "fuzz", &xl_description, ROWDB_OPEN_MEMORY) != 0) abort();
}

void empty_tables() {
  for (int i = 0; xl_description.tables[i]; i++)
    rowdb_delete_all(&g_db, xl_description.tables[i]->name);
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
    if (u2 && strcmp(u, u2) != 0) abort();
    free(u2);
    free(e);
    free(u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  FILE *f = fopen(g_path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
  for (int convert = 0; convert <= 1; convert++) {
    int r = rowdb_xml_import(&g_db, g_path.c_str(), convert);
    if (r != 0 && r != 1) abort();
    empty_tables();
  }
  check_values(data, size);
  return 0;
}
