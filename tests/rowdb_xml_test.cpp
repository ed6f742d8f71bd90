/*
** XML export and import of the record store, the legacy code-page conversion, the import's
** reader against a reader of whole lines, and the database file copy.  Every test works in a
** temporary directory of its own.
*/
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "xml_tables.h"
#include "platform/platform.h"
#include "rowdb/rowdb_private.h"
#include "test_support.h"

namespace {

using orvo_test::read_file;
using orvo_test::write_file;

class XmlTest : public orvo_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
    memset(&a_, 0, sizeof(a_));
    memset(&b_, 0, sizeof(b_));
  }
  void TearDown() override {
    rowdb_close(&a_);
    rowdb_close(&b_);
    TempDirTest::TearDown();
  }

  void open_a() { ASSERT_EQ(rowdb_open(&a_, "a", &xl_description, ROWDB_OPEN_FILE), 0); }
  void open_b() { ASSERT_EQ(rowdb_open(&b_, "b", &xl_description, ROWDB_OPEN_FILE), 0); }

  std::vector<unsigned char> new_row(const rowdb_table &t, int id) {
    std::vector<unsigned char> row(t.row_size, 0);
    rowdb_put32(row.data(), ROWDB_ID_OFFSET, id);
    return row;
  }
  static int off(const rowdb_table &t, const char *col) {
    const rowdb_column *c = rowdb_find_column(&t, col);
    EXPECT_NE(c, nullptr) << col;
    return c ? c->offset : 0;
  }
  static void set_text(const rowdb_table &t, std::vector<unsigned char> &row, const char *col,
                       const std::string &text) {
    for (const rowdb_column *c = t.columns; c->name[0]; c++) {
      if (strcmp(c->name, col) == 0) {
        ASSERT_LT(text.size(), (size_t)c->size) << col;
        memset(&row[c->offset], 0, c->size);
        memcpy(&row[c->offset], text.data(), text.size());
        return;
      }
    }
    FAIL() << "no column " << col;
  }
  static void set_int(const rowdb_table &t, std::vector<unsigned char> &row, const char *col,
                      long long v) {
    for (const rowdb_column *c = t.columns; c->name[0]; c++) {
      if (strcmp(c->name, col) == 0) {
        memcpy(&row[c->offset], &v, c->size);
        return;
      }
    }
    FAIL() << "no column " << col;
  }
  std::vector<std::vector<unsigned char>> select_all(rowdb_handle *h, const rowdb_table &t) {
    void *rows = nullptr;
    int count = 0;
    EXPECT_EQ(rowdb_select(h, t.name, nullptr, &rows, &count, 0, 0), 0);
    std::vector<std::vector<unsigned char>> out;
    for (int i = 0; i < count; i++) {
      const unsigned char *r = (const unsigned char *)rows + (size_t)i * t.row_size;
      out.emplace_back(r, r + t.row_size);
    }
    free(rows);
    return out;
  }
  int count_rows(rowdb_handle *h, const char *table) {
    int n = -1;
    EXPECT_EQ(rowdb_count(h, table, nullptr, &n), 0);
    return n;
  }
  /* Imports `text` (written to a file) into a fresh handle b_. */
  int import_text(const std::string &text, int convert_ansi = 0) {
    write_file("in.xml", text);
    if (b_.db == nullptr) {
      EXPECT_EQ(rowdb_open(&b_, "b", &xl_description, ROWDB_OPEN_FILE), 0);
    }
    return rowdb_xml_import(&b_, "in.xml", convert_ansi);
  }

  /* Values of every kind into a_, for the export's tests (below, with them). */
  void fill_values_of_every_kind();

  std::string dir_;
  rowdb_handle a_, b_;
};

const char kHead[] = "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"7\">\n\n";
const char kEnd[] = "</KX4ServerDatabase>\n";

/* ---- pieces ---- */

TEST(XmlPieces, EscapeAndUnescape) {
  struct {
    const char *plain, *escaped;
  } cases[] = {
      {"", ""},
      {"a\nb", "a&#10;b"},
      {"\"q\"", "&quot;q&quot;"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"&amp;lt;", "&amp;amp;lt;"},
      {"\r\t\x1a\x01\xe9'", "\r\t\x1a\x01\xe9'"},
  };
  for (const auto &c : cases) {
    char *e = rowdb_xml_escape(c.plain);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, c.escaped);
    char *u = rowdb_xml_unescape(e);
    EXPECT_STREQ(u, c.plain);
    free(e);
    free(u);
  }
  EXPECT_EQ(rowdb_xml_escape(nullptr), nullptr);
  EXPECT_EQ(rowdb_xml_unescape(nullptr), nullptr);
  /* One pass, never rescanned; unknown entities and a lone '&' stay. */
  char *u = rowdb_xml_unescape("&amp;lt; &apos; &#13; & &am &lt");
  EXPECT_STREQ(u, "&lt; &apos; &#13; & &am &lt");
  free(u);
}

TEST(XmlPieces, ClassifyLine) {
  struct {
    const char *line;
    int kind;
    const char *name, *value;
  } cases[] = {
      {"\t\t<KX4ServerColumn name=\"note\">a&amp;b</KX4ServerColumn>", ROWDB_XML_COLUMN, "note",
       "a&amp;b"},
      {"<KX4ServerColumn name=\"x\"></KX4ServerColumn>", ROWDB_XML_COLUMN, "x", ""},
      {"<KX4ServerColumn name=\"x\">cut", ROWDB_XML_COLUMN, "x", nullptr},
      {"<KX4ServerColumn name=\"x>y", ROWDB_XML_COLUMN, nullptr, nullptr},
      /* The value starts at the first '>' after the key, inside the name here. */
      {"<KX4ServerColumn name=\"a>b<c\">d</KX4ServerColumn>", ROWDB_XML_COLUMN, "a>b<c", "b"},
      {"<KX4ServerColumn name=\"a>b\">d</KX4ServerColumn>", ROWDB_XML_COLUMN, "a>b", "b\">d"},
      {"x<KX4ServerRow><KX4ServerTable name=\"T\"><KX4ServerColumn name=\"c\">v<", ROWDB_XML_COLUMN,
       "c", "v"},
      {"<KX4ServerTable name=\"T\"><KX4ServerTable name=\"U\">", ROWDB_XML_TABLE, "T", nullptr},
      {"</KX4ServerTable><KX4ServerTable name=\"T\">", ROWDB_XML_TABLE, "T", nullptr},
      {"\t<KX4ServerRow>", ROWDB_XML_ROW, nullptr, nullptr},
      {"\t</KX4ServerRow>", ROWDB_XML_ROW_END, nullptr, nullptr},
      {"<KX4ServerTable name=\"PARAM\">", ROWDB_XML_TABLE, "PARAM", nullptr},
      {"<KX4ServerTable name=\"PARAM", ROWDB_XML_TABLE, nullptr, nullptr},
      {"</KX4ServerTable>", ROWDB_XML_TABLE_END, nullptr, nullptr},
      {"<KX4ServerDatabase version=\"5\">", ROWDB_XML_DATABASE, nullptr, nullptr},
      {"<?xml version=\"1.0\"?>", ROWDB_XML_DECLARATION, nullptr, nullptr},
      /* Key order decides: the database key comes before the declaration's. */
      {"<?xml version=\"1.0\"?><KX4ServerDatabase version=\"1\">", ROWDB_XML_DATABASE, nullptr,
       nullptr},
      {"<KX4ServerRow></KX4ServerRow>", ROWDB_XML_ROW, nullptr, nullptr},
      {"junk <KX4ServerRow> junk", ROWDB_XML_ROW, nullptr, nullptr},
      {"<kx4serverrow>", ROWDB_XML_OTHER, nullptr, nullptr},
      {"", ROWDB_XML_OTHER, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    char *name = (char *)1, *value = (char *)1;
    EXPECT_EQ(rowdb_xml_classify_line(c.line, &name, &value), c.kind) << c.line;
    if (c.name) {
      EXPECT_STREQ(name, c.name) << c.line;
    } else {
      EXPECT_EQ(name, nullptr) << c.line;
    }
    if (c.value) {
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(value, nullptr) << c.line;
    }
    free(name);
    free(value);
  }
}

TEST(XmlPieces, ReadLineAnyLengthAndLineEnds) {
  std::string big(1 << 20, 'x');
  std::string text =
      "a\r\nb\n\x1a"
      "c\r\r\n" +
      big + "\nlast";
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  rewind(f);
  char *buf = nullptr;
  size_t cap = 0;
  const char *want[] = {"a", "b",
                        "\x1a"
                        "c\r",
                        nullptr, "last"};
  for (const char *w : want) {
    ASSERT_EQ(rowdb_xml_read_line(&buf, &cap, f, 0), 0);
    if (w) {
      EXPECT_STREQ(buf, w);
    } else {
      EXPECT_EQ(std::string(buf), big);
    }
  }
  EXPECT_EQ(rowdb_xml_read_line(&buf, &cap, f, 0), 1);
  free(buf);
  fclose(f);
}

/* ---- legacy code page ---- */

TEST(XmlCodePage, Cp1252ToUtf8) {
  unsetenv("ORVO_LEGACY_CODEPAGE");
  struct {
    const char *in, *out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xe9", "caf\xc3\xa9"},
      {"\x80", "\xe2\x82\xac"},
      /* Bytes CP1252 leaves undefined keep their own code point. */
      {"\x81\x8d\x8f\x90\x9d", "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
      {"a\x81"
       "b\x9c",
       "a\xc2\x81"
       "b\xc5\x93"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char *u = platform_legacy_to_utf8(c.in);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u, c.out);
    free(u);
  }
  setenv("ORVO_LEGACY_CODEPAGE", "CP437", 1);
  char *u = platform_legacy_to_utf8("\x82");
  EXPECT_STREQ(u, "\xc3\xa9");
  free(u);
  EXPECT_EQ(platform_legacy_codepage_usable(), 1);
  setenv("ORVO_LEGACY_CODEPAGE", "NO-SUCH-CODEPAGE", 1);
  EXPECT_EQ(platform_legacy_to_utf8("abc"), nullptr);
  EXPECT_EQ(platform_legacy_codepage_usable(), 0);
  setenv("ORVO_LEGACY_CODEPAGE", "", 1);
  EXPECT_EQ(platform_legacy_codepage_usable(), 0);
  unsetenv("ORVO_LEGACY_CODEPAGE");
  EXPECT_EQ(platform_legacy_codepage_usable(), 1);
}

TEST_F(XmlTest, ImportConvertsLegacyLines) {
  std::string text = std::string(kHead) +
                     "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
                     "\t\t<KX4ServerColumn name=\"name\">n\xe9</KX4ServerColumn>\n"
                     "\t\t<KX4ServerColumn name=\"value\">\x80\x81</KX4ServerColumn>\n"
                     "\t</KX4ServerRow>\n</KX4ServerTable>\n</KX4ServerDatabase>\n";
  ASSERT_EQ(import_text(text, 1), 0);
  auto rows = select_all(&b_, xl_param);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ((const char *)&rows[0][off(xl_param, "name")], "n\xc3\xa9");
  EXPECT_STREQ((const char *)&rows[0][off(xl_param, "value")], "\xe2\x82\xac\xc2\x81");

  /* An unusable code page fails the import, and nothing of it stays. */
  setenv("ORVO_LEGACY_CODEPAGE", "NO-SUCH-CODEPAGE", 1);
  rowdb_close(&b_);
  ASSERT_EQ(unlink("b.db"), 0);
  EXPECT_EQ(import_text(text, 1), 1);
  EXPECT_EQ(count_rows(&b_, "PARAM"), 0);
}

/* A value longer than its column is cut before the character that does not fit whole, also
** when the line grew by its conversion from the legacy code page, and whatever the blocks the
** file is read in; the export of what was stored then reads back byte for byte.  A value that
** is not UTF-8 before its cut (read without conversion) is cut by bytes as it stands. */
TEST_F(XmlTest, ImportCutsTextsBeforeACharacterThatDoesNotFit) {
  std::string euros, legacy; /* 34 euro signs: 102 bytes in UTF-8, 34 in the legacy code page */
  for (int i = 0; i < 34; i++) euros += "\xe2\x82\xac", legacy += "\x80";
  std::string fitting = "a" + euros.substr(0, 96); /* 97 of the column's 99 bytes */
  struct Case {
    std::string value;
    int convert;
    std::string stored;
  } cases[] = {
      {"a" + euros, 0, fitting},
      {"a" + euros, 1, fitting},
      {"a" + legacy, 1, fitting},
      {"\xe9" + euros, 0, "\xe9" + euros.substr(0, 98)},
  };
  for (const Case &c : cases) {
    for (size_t block : {0, 16, 29}) {
      SCOPED_TRACE("convert " + std::to_string(c.convert) + " block " + std::to_string(block) +
                   " value of " + std::to_string(c.value.size()) + " bytes");
      rowdb_xml_test_block_size(block);
      rowdb_close(&a_);
      rowdb_close(&b_);
      unlink("a.db");
      unlink("b.db");
      ASSERT_EQ(import_text(std::string(kHead) +
                                "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
                                "\t\t<KX4ServerColumn name=\"name\">note</KX4ServerColumn>\n"
                                "\t\t<KX4ServerColumn name=\"value\">" +
                                c.value + "</KX4ServerColumn>\n\t</KX4ServerRow>\n" + kEnd,
                            c.convert),
                0);
      auto rows = select_all(&b_, xl_param);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(std::string((const char *)&rows[0][off(xl_param, "value")]), c.stored);
      /* The round trip: what is stored comes back as it is, converted or not. */
      ASSERT_EQ(rowdb_xml_export(&b_, "out.xml", 1), 0);
      open_a();
      ASSERT_EQ(rowdb_xml_import(&a_, "out.xml", c.convert), 0);
      rows = select_all(&a_, xl_param);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(std::string((const char *)&rows[0][off(xl_param, "value")]), c.stored);
    }
  }
  rowdb_xml_test_block_size(0);
}

/* ---- the bounded reader against the whole-line reader ---- */

/* The import as the whole-line reader did it, kept as the reference that the reader, which
** never holds a line, must match: a file holding a NUL byte refused before anything is read,
** each line read whole, one "\n" and then one "\r" cut off, its text up to a NUL byte (which
** therefore none holds), converted under the legacy-encoding rule, classified by the first key
** found anywhere in it, the value unescaped and stored by rowdb_parse_value_checked (an
** enciphered password that fails read as empty, the file refused at its end when at least half
** of its enciphered passwords fail), each row inserted with the SQL text of
** rowdb_build_insert_sql run by sqlite3_exec, a row without id held until the line that ends
** the database and then given the id of rowdb_pick_id, in file order (a table out of ids stops
** it, as a refusal other than a constraint's does, and so does a constraint's that rolled the
** transaction back), the AUTOINCREMENT counters of the file's sqlite_sequence element set
** before them where all of a table's fit above its counter, and restored after them, committed
** at the line that ends the database and at nothing else. */
/* Every row of the tables `names` of `h` ordered by `order`, each value with its type: what two
** imports stored, for comparing them. */
std::string dump_rows(rowdb_handle *h, const std::vector<std::string> &names, const char *order) {
  std::string out;
  for (const std::string &name : names) {
    sqlite3_stmt *st = nullptr;
    const std::string sql = "SELECT * FROM " + name + " ORDER BY " + order;
    if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "(error)";
    out += name + ":\n";
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        static const char *const kTypes[] = {"?", "int:", "real:", "text:", "blob:", "null"};
        out += kTypes[sqlite3_column_type(st, c)];
        const unsigned char *v = sqlite3_column_text(st, c);
        if (v) out.append((const char *)v, (size_t)sqlite3_column_bytes(st, c));
        out += '|';
      }
      out += '\n';
    }
    sqlite3_finalize(st);
  }
  return out;
}

namespace whole_line {

bool strict_utf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = (unsigned char)s[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (more < 0 || b > 0xF4 || i + (size_t)more >= s.size()) return false;
    uint32_t cp = b & (0x3F >> more);
    for (int k = 1; k <= more; k++) {
      unsigned char c = (unsigned char)s[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < shortest[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += (size_t)more + 1;
  }
  return true;
}

std::string unescape(const std::string &s) {
  static const char *const kFrom[] = {"&quot;", "&lt;", "&gt;", "&amp;", "&#10;"};
  static const char kTo[] = {'"', '<', '>', '&', '\n'};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    if (s[i] == '&') {
      for (int e = 0; e < 5 && !matched; e++) {
        if (s.compare(i, strlen(kFrom[e]), kFrom[e]) == 0) {
          out += kTo[e];
          i += strlen(kFrom[e]);
          matched = true;
        }
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

struct Parts {
  int kind = ROWDB_XML_OTHER;
  bool has_name = false, has_value = false;
  std::string name, value;
};

Parts classify(const std::string &line) {
  static const struct {
    const char *key;
    int kind;
  } kKeys[] = {{"<KX4ServerColumn name=\"", ROWDB_XML_COLUMN},
               {"<KX4ServerRow>", ROWDB_XML_ROW},
               {"</KX4ServerRow>", ROWDB_XML_ROW_END},
               {"<KX4ServerTable name=\"", ROWDB_XML_TABLE},
               {"</KX4ServerTable>", ROWDB_XML_TABLE_END},
               {"<KX4ServerDatabase version=\"", ROWDB_XML_DATABASE},
               {"<?xml version=\"", ROWDB_XML_DECLARATION},
               {"</KX4ServerDatabase>", ROWDB_XML_OTHER + 1}};
  Parts p;
  for (const auto &k : kKeys) {
    size_t at = line.find(k.key);
    if (at == std::string::npos) continue;
    p.kind = k.kind;
    size_t from = at + strlen(k.key);
    if (k.kind == ROWDB_XML_COLUMN || k.kind == ROWDB_XML_TABLE) {
      size_t q = line.find('"', from);
      if (q != std::string::npos) {
        p.has_name = true;
        p.name = line.substr(from, q - from);
      }
    }
    if (k.kind == ROWDB_XML_COLUMN) {
      size_t gt = line.find('>', from);
      size_t lt = gt == std::string::npos ? gt : line.find('<', gt + 1);
      if (lt != std::string::npos) {
        p.has_value = true;
        p.value = line.substr(gt + 1, lt - gt - 1);
      }
    }
    break;
  }
  return p;
}

/* The counters of the sqlite_sequence element: for each AUTOINCREMENT table of the description
** that a row names with an integer (a sign and digits, saturated to 64 bits), the largest. */
class Counters {
 public:
  void row() { name_.reset(), seq_.reset(); }
  void column(const std::string &column, const std::string &value) {
    if (column == "name") name_ = value;
    if (column == "seq") seq_ = value;
  }
  void row_end(rowdb_handle *h) {
    if (!name_ || !seq_) return;
    const rowdb_table *t = rowdb_find_table(h, name_->c_str());
    const std::string &s = *seq_;
    size_t digits = s.find_first_not_of("+-") == 1 ? 1 : 0;
    if (t == nullptr || !(t->columns[0].flags & ROWDB_AUTOINCREMENT) || s.size() == digits ||
        s.find_first_not_of("0123456789", digits) != std::string::npos)
      return;
    long long v = strtoll(s.c_str(), nullptr, 10); /* saturates */
    for (auto &c : max_) {
      if (c.first == t) {
        c.second = std::max(c.second, v);
        return;
      }
    }
    max_.emplace_back(t, v);
  }
  /* Sets each counter to the largest of its value and the largest id; a value above 2147483647
  ** gives way to the largest id. */
  int restore(rowdb_handle *h) const {
    for (const auto &c : max_)
      if (set(h, c) != 0) return 1;
    return 0;
  }
  /* Sets, before the rows without id `held` go in, the counter of each table whose rows
  ** without id all fit above it below 2147483648. */
  int restore_before(
      rowdb_handle *h,
      const std::vector<std::pair<const rowdb_table *, std::vector<unsigned char>>> &held) const {
    for (const auto &c : max_) {
      long long n = 0;
      for (const auto &r : held) n += r.first == c.first;
      const long long v = c.second > 2147483647LL ? 0 : c.second;
      long long largest = 0;
      sqlite3_stmt *st = nullptr;
      const std::string sql = std::string("SELECT IFNULL(MAX(id), 0) FROM ") + c.first->name;
      if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 1;
      if (sqlite3_step(st) == SQLITE_ROW) largest = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
      if (n > 0 && std::max(v, largest) + n <= 2147483647LL && set(h, c) != 0) return 1;
    }
    return 0;
  }

 private:
  int set(rowdb_handle *h, const std::pair<const rowdb_table *, long long> &c) const {
    const std::string name = c.first->name;
    const std::string sql = "DELETE FROM sqlite_sequence WHERE name='" + name +
                            "'; INSERT INTO sqlite_sequence (name, seq) SELECT '" + name +
                            "', MAX(" + std::to_string(c.second > 2147483647LL ? 0 : c.second) +
                            ", IFNULL(MAX(id), 0)) FROM " + name;
    return sqlite3_exec(h->db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1;
  }

  std::optional<std::string> name_, seq_;
  std::vector<std::pair<const rowdb_table *, long long>> max_;
};

int import(rowdb_handle *h, const char *path, int convert_ansi) {
  if (read_file(path).find('\0') != std::string::npos) return 1;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return 1;
  enum { SEEK_DECLARATION, SEEK_DATABASE, BODY } state = SEEK_DECLARATION;
  const rowdb_table *table = nullptr;
  bool in_sequence = false;
  Counters counters;
  std::vector<unsigned char> row;
  bool in_row = false;
  int enciphered = 0, failing = 0;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  int result = 1;
  bool ended = false, failed = false;
  auto stop = [&] {
    if (state == BODY) rowdb_exec(h, "ROLLBACK TRANSACTION", nullptr, nullptr);
    failed = ended = true;
  };
  /* Runs a row's INSERT: false when the refusal stops the import. */
  auto insert = [&](const rowdb_table *t, std::vector<unsigned char> &r) {
    std::string sql;
    if (rowdb_build_insert_sql(t, r.data(), 1, &sql) != 0) return false;
    int rc = sqlite3_exec(h->db, sql.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || ((rc & 0xff) == SQLITE_CONSTRAINT && !sqlite3_get_autocommit(h->db));
  };
  std::vector<std::pair<const rowdb_table *, std::vector<unsigned char>>> held;
  while (!ended && (n = getline(&buf, &cap, f)) >= 0) {
    if (n > 0 && buf[n - 1] == '\n') n--;
    if (n > 0 && buf[n - 1] == '\r') n--;
    buf[n] = '\0';
    std::string line = buf;
    if (convert_ansi && !strict_utf8(line)) {
      char *u = platform_legacy_to_utf8(line.c_str());
      if (u == nullptr) {
        stop();
        break;
      }
      line = u;
      free(u);
    }
    Parts p = classify(line);
    if (state == SEEK_DECLARATION) {
      if (p.kind == ROWDB_XML_DECLARATION) state = SEEK_DATABASE;
      continue;
    }
    if (state == SEEK_DATABASE) {
      if (p.kind == ROWDB_XML_DATABASE) {
        state = BODY;
        rowdb_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr);
      }
      continue;
    }
    switch (p.kind) {
      case ROWDB_XML_TABLE:
        in_row = false;
        table = p.has_name ? rowdb_find_table(h, p.name.c_str()) : nullptr;
        in_sequence = p.has_name && p.name == "sqlite_sequence";
        break;
      case ROWDB_XML_ROW:
        if (in_sequence) {
          counters.row();
          in_row = true;
        }
        if (table == nullptr) break;
        row.assign(table->row_size, 0);
        in_row = true;
        break;
      case ROWDB_XML_COLUMN:
        if (in_sequence && in_row && p.has_name && p.has_value) {
          /* What the import keeps of the two: 127 bytes of a name, 4095 of a counter. */
          std::string v = unescape(p.value);
          counters.column(p.name, v.substr(0, p.name == "name" ? 127 : 4095));
        }
        if (table == nullptr || !in_row || !p.has_name || !p.has_value) break;
        if (p.name == table->columns[0].name) {
          /* An id beyond 32 bits refuses the file. */
          errno = 0;
          long long id = strtoll(unescape(p.value).c_str(), nullptr, 10);
          if (errno == ERANGE || id < INT32_MIN || id > INT32_MAX) {
            stop();
            break;
          }
        }
        {
          int kind = ROWDB_PWD_NOT_ENCIPHERED;
          rowdb_parse_value_checked(table, row.data(), p.name.c_str(), unescape(p.value).c_str(),
                                    &kind);
          enciphered += kind == ROWDB_PWD_DECIPHERED || kind == ROWDB_PWD_FAILING;
          if (kind == ROWDB_PWD_FAILING) {
            failing++;
            const rowdb_column *col = rowdb_find_column(table, p.name.c_str());
            memset(row.data() + col->offset, 0, (size_t)col->size);
          }
        }
        break;
      case ROWDB_XML_ROW_END: {
        if (!in_row) break;
        in_row = false;
        if (in_sequence) {
          counters.row_end(h);
          break;
        }
        if (rowdb_get32(row.data(), ROWDB_ID_OFFSET) == 0) {
          held.emplace_back(table, row);
        } else if (!insert(table, row)) {
          stop();
        }
        break;
      }
      case ROWDB_XML_OTHER + 1: {
        ended = true;
        if (failing > 0 && 2 * failing >= enciphered) {
          stop();
          break;
        }
        bool ok = counters.restore_before(h, held) == 0;
        for (auto &r : held) {
          if (!ok) break;
          int32_t picked = 0;
          if (!(ok = rowdb_pick_id(h->db, r.first, &picked) == 0)) break;
          if (picked != 0) rowdb_put32(r.second.data(), ROWDB_ID_OFFSET, picked);
          if (!(ok = insert(r.first, r.second))) break;
        }
        if (!ok || counters.restore(h) != 0) stop();
        break;
      }
      default:
        break;
    }
  }
  if (!failed && state == BODY && ended) {
    result = rowdb_exec(h, "END TRANSACTION", nullptr, nullptr) == 0 ? 0 : 1;
  } else if (!failed) {
    stop();
  }
  free(buf);
  fclose(f);
  return result;
}

}  // namespace whole_line

/* Integers of the widths 1, 2 and 8, a password field of 64 bytes, and names of the greatest
** length, next to the layouts of the other tests. */
#define EQ_NAME63 "n23456789_123456789_123456789_123456789_123456789_123456789_123"
static_assert(sizeof(EQ_NAME63) == 64, "the longest name a description holds");
const rowdb_table kOddWidths = {"ODD_WIDTHS",
                                94,
                                {{"id", ROWDB_INT, 4, 4, XL_PK_AI},
                                 {"i1", ROWDB_INT, 8, 1, 0},
                                 {"i2", ROWDB_INT, 9, 2, 0},
                                 {"i8", ROWDB_INT, 11, 8, 0},
                                 {"pw", ROWDB_PWD, 19, 64, 0},
                                 {"t1", ROWDB_TEXT, 83, 1, 0},
                                 {"t2", ROWDB_TEXT, 84, 2, 0},
                                 {"timestamp", ROWDB_TIME, 86, 4, 0},
                                 {EQ_NAME63, ROWDB_INT, 90, 4, 0},
                                 {"", 0, 0, 0, 0}}};
const rowdb_table kLongName = {
    EQ_NAME63,
    12,
    {{"id", ROWDB_INT, 4, 4, XL_PK_AI}, {"v", ROWDB_INT, 8, 4, 0}, {"", 0, 0, 0, 0}}};
const rowdb_description kEqDescription = {"xml_eq",
                                          {&xl_param, &xl_alarm_call, &xl_lines_cfg, &xl_line_cfg,
                                           &xl_fs_storage, &kOddWidths, &kLongName, nullptr}};

/* Every row of every table of kEqDescription, with SQLite's types. */
std::string dump(rowdb_handle *h) {
  std::vector<std::string> names;
  for (int t = 0; kEqDescription.tables[t]; t++) names.push_back(kEqDescription.tables[t]->name);
  return dump_rows(h, names, "id");
}

/* Builds import files whose lines probe what the reader keeps: values at and beyond their field
** sizes, entities cut where the field ends, numbers behind long blanks and zeros, keys late in
** long lines, names too long for any description, CR LF line ends, and text in UTF-8 and in the
** legacy code page. */
class EqFile {
 public:
  explicit EqFile(size_t longest) : longest_(longest) {
    text_ = "<?xml version=\"1.0\"?>\r\n<KX4ServerDatabase version=\"1\">\n\n";
  }
  void line(const std::string &l) {
    text_ += l;
    text_ += (lines_++ % 3 == 0) ? "\r\n" : "\n";
  }
  void table(const std::string &name) { line("<KX4ServerTable name=\"" + name + "\">"); }
  static std::string column(const std::string &name, const std::string &value) {
    return "\t\t<KX4ServerColumn name=\"" + name + "\">" + value + "</KX4ServerColumn>";
  }
  /* One row holding `l` (and an id line, unless `id` is 0). */
  void row(const std::string &l, int id) {
    line("\t<KX4ServerRow>");
    if (id) line(column("id", std::to_string(id)));
    line(l);
    line("\t</KX4ServerRow>");
  }
  /* Texts around a field that keeps `cap` unescaped bytes: entities, sequences of UTF-8 and
  ** bytes of the legacy code page at every place near its end, and far beyond it. */
  std::vector<std::string> text_values(size_t cap) const {
    std::vector<std::string> v;
    for (size_t len : {cap - (cap > 0), cap, cap + 1, cap + 2 * longest_ + 7})
      v.push_back(std::string(len, 'a'));
    static const char *const kCut[] = {"&amp;",   "&lt;",     "&#10;",        "&quot;",
                                       "&am",     "&apos;",   "&&amp;",       "\xfc",
                                       "\x80",    "\xc3\xbc", "\xe6\x97\xa5", "\xf0\x9f\x98\x80",
                                       "\xe2\x82"};
    for (const char *e : kCut) {
      for (size_t back = 0; back <= 7; back++) {
        std::string s(cap > back ? cap - back : 0, 'b');
        v.push_back(s + e + "tail&amp;");
      }
    }
    v.push_back(std::string(cap, 'c') + "&am"); /* an entity the value's end cuts */
    v.push_back(std::string(cap + 3, 'd') +
                "\r\x1a"
                "x"); /* CR and 0x1A inside */
    return v;
  }
  /* Numbers as the conversion reads them, behind blanks, signs and zeros of every length. */
  static std::vector<std::string> number_values(size_t longest) {
    std::vector<std::string> v = {"",
                                  "0",
                                  "42",
                                  "-17",
                                  "+8",
                                  "12abc",
                                  "abc",
                                  "-",
                                  "+-1",
                                  "  \t7",
                                  "&#10;&#10;-3",
                                  "2147483647",
                                  "2147483648",
                                  "-2147483649",
                                  "9223372036854775807",
                                  "9223372036854775808",
                                  "-9223372036854775809",
                                  "300",
                                  "-200",
                                  "70000",
                                  "1&#10;2",
                                  "&#10;&amp;5",
                                  "\r\v\f9",
                                  "0x10",
                                  " x 5",
                                  "&#10;x5",
                                  "&lt;3",
                                  "&#1"};
    v.push_back(std::string(longest * 3, ' ') + "123");
    v.push_back(std::string(longest * 3, '0') + "123");
    v.push_back("-" + std::string(longest * 3, '0') + "9");
    v.push_back(std::string(longest * 2, ' ') + "x" + std::string(longest, ' ') + "5");
    std::string ent;
    while (ent.size() < longest * 3) ent += "&#10;";
    v.push_back(ent + "-" + std::string(30, '9'));
    v.push_back(std::string(longest * 3, '9'));
    v.push_back("-" + std::string(longest * 3, '9'));
    v.push_back(std::string(19, '1') + std::string(longest * 3, '0'));
    v.push_back("00000000000000000000000000009223372036854775807");
    return v;
  }
  /* Values of a password field of `field` bytes of which none fails: digits of the current
  ** key, also with a lone last digit, the all-zero form up to its longest and beyond, values
  ** that read as zero bytes around the longest digits that are read, and plain texts. */
  std::vector<std::string> password_values(size_t field) const {
    std::vector<std::string> v = {"PWD:" + key_digits(), "pwd:" + key_digits() + "&amp;",
                                  "PWD:" + std::string(512, '0'), "PWD:" + key_digits() + "&amp;",
                                  "PWD:" + key_digits() + "0"};
    for (size_t n : {(size_t)1022, (size_t)1024, (size_t)1025, (size_t)1026})
      v.push_back("PWD:" + std::string(n, '0'));
    for (size_t n : {(size_t)1023, (size_t)1024, (size_t)1025, 2 * longest_ + 1030})
      v.push_back("PWD:" + std::string(n, '0') + std::string(longest_, 'X'));
    v.push_back("PWD:" + std::string(1022, '0') + "&amp;" + std::string(longest_, '7'));
    v.push_back("PWD:" + std::string(1023, '0') + "&#10;7");
    for (const std::string &t : text_values(field - 1)) v.push_back(t);
    v.push_back("PWD" + std::string(field + longest_, 'p'));
    return v;
  }
  /* "PWD:" values that fail (whole blocks that do not decipher under the key): another key's,
  ** and values around the longest digits that are read, and far beyond them, whose last block
  ** lies where the reader must still keep it. */
  std::vector<std::string> failing_password_values() const {
    setenv("ORVO_PWD_KEY", "Another-key-of-the-shell", 1);
    std::vector<std::string> v = {"PWD:" + key_digits()};
    unsetenv("ORVO_PWD_KEY");
    for (size_t n : {(size_t)1023, (size_t)1024, (size_t)1025, 2 * longest_ + 1030})
      v.push_back("PWD:" + std::string(n, '1') + std::string(longest_, 'X'));
    v.push_back("PWD:" + std::string(1024, '1'));
    v.push_back("PWD:" + std::string(1022, '1') + "&amp;" + std::string(longest_, '7'));
    v.push_back("PWD:" + std::string(1023, '1') + "&#10;7");
    return v;
  }
  static std::string key_digits() {
    char hex[ROWDB_PWD_HEX_MAX + 1];
    int hex_size = (int)sizeof(hex);
    EXPECT_EQ(rowdb_pwd_encrypt("s&cret", hex, &hex_size), 0);
    return hex;
  }
  void end() { text_ += "</KX4ServerDatabase>\n"; }
  const std::string &text() const { return text_; }

 private:
  size_t longest_;
  size_t lines_ = 0;
  std::string text_;
};

/* Lines that only their keys decide, keys late in long lines, names too long for any
** description, and text in UTF-8 and in the legacy code page, around `pad`. */
void odd_lines(EqFile *f, const std::string &pad, int *id) {
  f->table("ALARM_CALL");
  const std::string col = EqFile::column("note", "late");
  const std::string lines[] = {
      pad + col,
      "<KX4ServerRow>" + pad + col,
      pad + "<KX4ServerTable name=\"NOPE\">" + pad + col,
      "\t\t<KX4ServerColumn name=\"note\">" + pad,                     /* no '<': no value */
      "\t\t<KX4ServerColumn name=\"note\"" + pad,                      /* no '>' */
      "\t\t<KX4ServerColumn name=\"" + pad + "\">x</KX4ServerColumn>", /* a name too long */
      "\t\t<KX4ServerColumn name=\"" + pad,                            /* no closing quote */
      "\t\t<KX4ServerColumn name=\"no>te\">v<x</KX4ServerColumn>",
      "\t\t<KX4ServerColumn name=\"note>v<\">w</KX4ServerColumn>",
      EqFile::column("note", "M\xc3\xbcller " + pad) + "\xfc",     /* legacy at the end */
      EqFile::column("note", "M\xc3\xbcller " + pad + "\xe6\x97"), /* a cut sequence */
      EqFile::column("note", "M\xfcller " + pad + "\x80"),
      EqFile::column("note", "\xe6\x97\xa5" + pad + "\xf0\x9f\x98\x80"),
      EqFile::column("note", pad + "\xed\xa0\x80"), /* a surrogate */
      col + pad + "\r",
      col + "\r\r",
      "\t\t<KX4ServerColumn name=\"note\">" + pad + "&lt</KX4ServerColumn>",
  };
  for (const std::string &l : lines) f->row(l, (*id)++);
  f->row(pad + "<KX4ServerColumn name=\"note\">no id</KX4ServerColumn>", 0);
  f->line("\t<KX4ServerRow>"); /* an empty name after the table's last column */
  f->line(EqFile::column("id", std::to_string((*id)++)));
  f->line(EqFile::column("completed_elsewhere", "4"));
  f->line(EqFile::column("", "5"));
  f->line("\t</KX4ServerRow>");
  f->line("\t<KX4ServerRow>" + pad + "</KX4ServerRow>"); /* a row start, by the keys' order */
  f->line(col);
  f->line(pad + "\t</KX4ServerRow>" + pad);
  f->line(pad + "<KX4ServerTable name=\"" + pad + "\">" + pad); /* names nothing */
  f->row(col, (*id)++);
  f->line(pad + "<KX4ServerTable name=\"FS_STORAGE\">" + pad + "<KX4ServerTable name=\"NOPE\">");
  f->row(EqFile::column("path", pad), (*id)++);
  f->line(pad + "</KX4ServerTable>" + pad + "<KX4ServerTable name=\"LINE_CFG\">");
  f->row(EqFile::column("domain", pad), (*id)++);
  f->line("<KX4ServerTable name=\"UNKNOWN_" + pad + "\">");
  f->row(EqFile::column("note", pad), (*id)++);
  f->line("<KX4ServerTable name=\"ALARM_CALL\">" + pad + "<KX4ServerDatabase version=\"2\">");
  f->row(EqFile::column("note", "after " + pad), (*id)++);
}

/* Lines holding a NUL byte, around `pad`: each makes the file that holds it a damaged one. */
std::vector<std::string> nul_lines(const std::string &pad) {
  const std::string col = EqFile::column("note", "late");
  const std::string nul(1, '\0');
  return {EqFile::column("note", "a" + nul + "b"), nul + pad + col, col + nul + pad + "\xff",
          EqFile::column("note", pad + nul), pad + nul + "\r"};
}

/* Values of every column type in rows of their tables, each around `longest` bytes at most
** beyond its field, then the odd lines. */
std::string eq_file(size_t longest) {
  EqFile f(longest);
  int id = 1;
  f.table("ALARM_CALL");
  for (const std::string &v : f.text_values(99)) f.row(EqFile::column("tel_num", v), id++);
  for (const std::string &v : f.text_values(599)) f.row(EqFile::column("note", v), id++);
  for (const std::string &v : EqFile::number_values(longest)) {
    f.row(EqFile::column("lift", v), id++);
    f.row(EqFile::column("timestamp", v), id++);
  }
  f.table("FS_STORAGE");
  for (const std::string &v : EqFile::number_values(longest))
    f.row(EqFile::column("maximum_size", v), id++);
  f.table("ODD_WIDTHS");
  for (const std::string &v : EqFile::number_values(longest)) {
    f.row(EqFile::column("i1", v), id++);
    f.row(EqFile::column("i2", v), id++);
    f.row(EqFile::column("i8", v), id++);
  }
  f.row(EqFile::column(EQ_NAME63, "63"), id++);
  f.row(EqFile::column(EQ_NAME63 "4", "64"), id++);
  f.row(EqFile::column(std::string(EQ_NAME63).substr(1), "62"), id++);
  for (const std::string &v : f.text_values(0)) f.row(EqFile::column("t1", v), id++);
  for (const std::string &v : f.text_values(1)) f.row(EqFile::column("t2", v), id++);
  for (const std::string &v : f.password_values(64)) f.row(EqFile::column("pw", v), id++);
  f.table("LINE_CFG");
  for (const std::string &v : f.password_values(512)) f.row(EqFile::column("password", v), id++);
  f.table("LINES_CFG");
  for (const std::string &v : f.text_values(4095)) f.row(EqFile::column("certificate", v), id++);
  for (const char *name : {EQ_NAME63, EQ_NAME63 "4"}) {
    f.table(name);
    f.row(EqFile::column("v", "7"), id++);
  }
  odd_lines(&f, std::string(longest * 2 + 3, 'y'), &id);
  f.end();
  return f.text();
}

/* Lines of more than the largest block, one of each kind of value, and enough short rows after
** them for the file to be read on the helper thread. */
std::string long_lines_file() {
  const size_t big = (1u << 20) + 4099;
  EqFile f(big);
  int id = 1;
  f.table("ALARM_CALL");
  f.row(EqFile::column("note", std::string(597, 'a') + "&amp;&#10;&lt;" + std::string(big, 'a')),
        id++);
  f.row(EqFile::column("lift", std::string(big, ' ') + "-77"), id++);
  f.row(EqFile::column("lift", std::string(big, '0') + std::string(big, '9')), id++);
  f.table("LINE_CFG");
  f.row(EqFile::column("password", "PWD" + std::string(big, '0')), id++);
  odd_lines(&f, std::string(big, 'y'), &id);
  f.table("ALARM_CALL");
  for (; f.text().size() < (6u << 20); id++)
    f.row(EqFile::column("note", "row " + std::to_string(id) + " &amp; M\xc3\xbcller"), id);
  f.end();
  return f.text();
}

class XmlEqTest : public XmlTest {
 protected:
  void TearDown() override {
    rowdb_xml_test_block_size(0);
    rowdb_xml_test_import_thread(1);
    XmlTest::TearDown();
  }
  /* Imports the file `path` through the reference and through the import with each block size,
  ** with and without the legacy-encoding flag, and compares results and databases. */
  void expect_same_import(const char *path, const std::vector<size_t> &blocks) {
    for (int convert = 0; convert <= 1; convert++) {
      rowdb_handle ref;
      memset(&ref, 0, sizeof(ref));
      ASSERT_EQ(rowdb_open(&ref, "ref", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
      int want = whole_line::import(&ref, path, convert);
      std::string want_rows = dump(&ref);
      rowdb_close(&ref);
      EXPECT_GT(want_rows.size(), 1000u);
      for (size_t block : blocks) {
        rowdb_xml_test_block_size(block);
        rowdb_handle got;
        memset(&got, 0, sizeof(got));
        ASSERT_EQ(rowdb_open(&got, "got", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
        EXPECT_EQ(rowdb_xml_import(&got, path, convert), want)
            << "convert " << convert << " block " << block << ": " << rowdb_last_error();
        std::string got_rows = dump(&got);
        rowdb_close(&got);
        if (got_rows != want_rows) {
          size_t at = 0;
          while (at < got_rows.size() && at < want_rows.size() && got_rows[at] == want_rows[at])
            at++;
          size_t from = at > 200 ? at - 200 : 0;
          ADD_FAILURE() << "convert " << convert << " block " << block << ": differs at " << at
                        << "\nwant: " << want_rows.substr(from, 400)
                        << "\ngot:  " << got_rows.substr(from, 400);
        }
      }
    }
  }
};

TEST_F(XmlEqTest, LinesInPiecesImportAsWholeLines) {
  /* Pieces as small as a key and of odd sizes, so that keys, entities, names, sequences of
  ** UTF-8 and line ends are cut at every place; and the size the import picks itself. */
  ASSERT_TRUE(write_file("eq.xml", eq_file(40)));
  expect_same_import("eq.xml", {0, 16, 28, 29, 31, 47, 64, 1000, 4096});
}

/* A failing password alone refuses the file in both; beside two that decipher it is read as
** empty in both. */
TEST_F(XmlEqTest, PasswordsThatFailAreReadAlikeByBoth) {
  EqFile values(40);
  for (const std::string &v : values.failing_password_values()) {
    char *digits = rowdb_xml_unescape(v.c_str() + 4);
    std::vector<char> field(512);
    int kind = -1;
    rowdb_pwd_decrypt_checked(digits, field.data(), 512, &kind);
    free(digits);
    ASSERT_EQ(kind, ROWDB_PWD_FAILING) << v.size();
    for (const char *table : {"LINE_CFG", "ODD_WIDTHS"}) {
      for (int alone = 0; alone <= 1; alone++) {
        const char *column = strcmp(table, "LINE_CFG") == 0 ? "password" : "pw";
        EqFile f(40);
        f.table("ALARM_CALL");
        f.row(EqFile::column("note", "before"), 1);
        f.table(table);
        if (!alone) {
          f.row(EqFile::column(column, "PWD:" + EqFile::key_digits()), 2);
          f.row(EqFile::column(column, "PWD:" + EqFile::key_digits() + "1"), 3);
        }
        f.row(EqFile::column(column, v), 4);
        f.end();
        ASSERT_TRUE(write_file("eq.xml", f.text()));
        rowdb_handle ref;
        memset(&ref, 0, sizeof(ref));
        ASSERT_EQ(rowdb_open(&ref, "ref", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
        EXPECT_EQ(whole_line::import(&ref, "eq.xml", 0), alone) << v.size();
        const std::string want = dump(&ref);
        rowdb_close(&ref);
        for (size_t block : {0, 16, 1000}) {
          rowdb_xml_test_block_size(block);
          rowdb_handle got;
          memset(&got, 0, sizeof(got));
          ASSERT_EQ(rowdb_open(&got, "got", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
          EXPECT_EQ(rowdb_xml_import(&got, "eq.xml", 0), alone) << v.size() << " block " << block;
          EXPECT_EQ(count_rows(&got, "ALARM_CALL"), alone ? 0 : 1);
          EXPECT_EQ(dump(&got), want) << v.size() << " block " << block;
          rowdb_close(&got);
        }
      }
    }
  }
}

/* A NUL byte in any line, short or longer than a block, refuses the whole file in both. */
TEST_F(XmlEqTest, LinesWithANulByteRefuseTheFileInBoth) {
  for (size_t pad : {(size_t)83, (size_t)(1u << 20) + 4099}) {
    for (const std::string &l : nul_lines(std::string(pad, 'y'))) {
      EqFile f(40);
      int id = 1;
      f.table("ALARM_CALL");
      f.row(EqFile::column("note", "before"), id++);
      f.row(l, id++);
      f.row(EqFile::column("note", "after"), id++);
      f.end();
      ASSERT_TRUE(write_file("eq.xml", f.text()));
      for (int convert = 0; convert <= 1; convert++) {
        rowdb_handle ref;
        memset(&ref, 0, sizeof(ref));
        ASSERT_EQ(rowdb_open(&ref, "ref", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
        EXPECT_EQ(whole_line::import(&ref, "eq.xml", convert), 1);
        rowdb_close(&ref);
        for (size_t block : {0, 16, 29, 1000}) {
          SCOPED_TRACE("pad " + std::to_string(pad) + " line " + std::to_string(l.size()) +
                       " convert " + std::to_string(convert) + " block " + std::to_string(block));
          rowdb_xml_test_block_size(block);
          rowdb_handle got;
          memset(&got, 0, sizeof(got));
          ASSERT_EQ(rowdb_open(&got, "got", &kEqDescription, ROWDB_OPEN_MEMORY), 0);
          EXPECT_EQ(rowdb_xml_import(&got, "eq.xml", convert), 1);
          EXPECT_EQ(count_rows(&got, "ALARM_CALL"), 0);
          rowdb_close(&got);
        }
      }
    }
  }
}

TEST_F(XmlEqTest, StartKeysCutAtEveryPlace) {
  /* The declaration and the database start line, behind text of every length, in blocks about
  ** as long as the keys. */
  const std::string body =
      "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
      "\t\t<KX4ServerColumn name=\"name\">x</KX4ServerColumn>\n"
      "\t</KX4ServerRow>\n</KX4ServerTable>\n</KX4ServerDatabase>\n";
  for (size_t junk = 0; junk <= 40; junk++) {
    const std::string before(junk, junk % 2 ? '<' : 'j');
    const std::string files[] = {
        before + "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"1\">\n" + body,
        "<?xml version=\"1.0\"?>\n" + before + "<KX4ServerDatabase version=\"1\">\n" + body,
    };
    for (const std::string &text : files) {
      ASSERT_TRUE(write_file("in.xml", text));
      for (size_t block : {16, 28, 29, 30, 31, 45}) {
        rowdb_xml_test_block_size(block);
        rowdb_handle h;
        memset(&h, 0, sizeof(h));
        ASSERT_EQ(rowdb_open(&h, "keys", &xl_description, ROWDB_OPEN_MEMORY), 0);
        EXPECT_EQ(rowdb_xml_import(&h, "in.xml", 0), 0) << "junk " << junk << " block " << block;
        EXPECT_EQ(count_rows(&h, "PARAM"), 1) << "junk " << junk << " block " << block;
        rowdb_close(&h);
      }
    }
  }
}

TEST_F(XmlEqTest, LinesBeyondTheLargestBlockOnTheHelperThread) {
  ASSERT_TRUE(write_file("eq.xml", long_lines_file()));
  expect_same_import("eq.xml", {0});
}

/* The same file with the helper thread switched off, as the benchmark measures it. */
TEST_F(XmlEqTest, LinesBeyondTheLargestBlockOnTheCallersThread) {
  ASSERT_TRUE(write_file("eq.xml", long_lines_file()));
  rowdb_xml_test_import_thread(0);
  expect_same_import("eq.xml", {0});
}

/* ---- the import's inserts against their SQL text ----
**
** The import binds each row's values to one prepared INSERT per table.  What that stores must be
** what the INSERT text of rowdb_build_insert_sql stores, value for value and type for type, the
** same rows refused and the same failures stopping the import: whole_line::import runs that text
** for every row and is the reference.  The files are generated: every table of the configuration
** schema, integers of every width, a key without AUTOINCREMENT, hostile texts, boundary numbers,
** duplicate, zero, missing and odd ids, values longer than their fields, missing and unknown
** columns, and counters in a sqlite_sequence element. */
namespace same_inserts {

const rowdb_table kKeyOnly = {
    "KEY_ONLY",
    16,
    {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY}, {"n", ROWDB_INT, 8, 8, 0}, {"", 0, 0, 0, 0}}};

/* Every table of config.db, then the odd widths and the key without AUTOINCREMENT. */
const rowdb_description kDescription = [] {
  rowdb_description d = {"same_inserts", {nullptr}};
  int n = 0;
  for (; cfgdb_tables[n] != nullptr; n++) d.tables[n] = cfgdb_tables[n];
  d.tables[n++] = &kOddWidths;
  d.tables[n++] = &kKeyOnly;
  d.tables[n] = nullptr;
  return d;
}();

/* Every row of every table, and of sqlite_sequence, in rowid order, each value with its type. */
std::string dump(rowdb_handle *h) {
  std::vector<std::string> names = {"sqlite_sequence"};
  for (int t = 0; kDescription.tables[t]; t++) names.push_back(kDescription.tables[t]->name);
  return dump_rows(h, names, "rowid");
}

const char *const kNumbers[] = {"0",
                                "1",
                                "-1",
                                "",
                                "42",
                                "+7",
                                "-0",
                                "007",
                                "  12",
                                "&#10;5",
                                "12abc",
                                "abc",
                                "1e3",
                                "0x1F",
                                "3.75",
                                "127",
                                "128",
                                "-128",
                                "-129",
                                "255",
                                "32767",
                                "32768",
                                "-32768",
                                "-32769",
                                "2147483647",
                                "2147483648",
                                "-2147483648",
                                "-2147483649",
                                "4294967296",
                                "9223372036854775807",
                                "9223372036854775808",
                                "-9223372036854775808",
                                "-9223372036854775809",
                                "123456789012345678901234567890"};

/* Texts as stored, escaped when they are written into the file. */
const char *const kTexts[] = {"",
                              "plain",
                              "O'Brien",
                              "''",
                              "say \"hi\"",
                              "a & b; c &amp; d",
                              "<tag attr=\"x\">",
                              "line1\nline2",
                              "cr\rhere",
                              "tab\there",
                              "back\\slash",
                              "'); DROP TABLE PARAM; --",
                              "\"); DELETE FROM USER; --",
                              "M\xc3\xbcller \xe6\x97\xa5",
                              "\xfc\xfe bytes of no UTF-8",
                              "\x1a",
                              "NULL",
                              "12",
                              "-7",
                              "1e5",
                              "0x10",
                              "3.25",
                              " 12 ",
                              "9223372036854775808",
                              "PWD:",
                              "PWD:00",
                              "%s%d%n"};

/* Element texts written as they stand: entities of other kinds and lone ampersands. */
const char *const kRawTexts[] = {"&apos;x&apos;", "&quot;q&quot;", "&#13;",
                                 "a&b",           "&am",           "&amp;lt;"};

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  std::string file(int rows_per_table) {
    std::string out = "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"3\">\n\n";
    const int n_tables = [] {
      int n = 0;
      while (kDescription.tables[n]) n++;
      return n;
    }();
    if (pick(2)) sequence_element(&out, n_tables);
    for (int t = 0; t < n_tables; t++) {
      table_element(&out, *kDescription.tables[t], rows_per_table);
      if (t == n_tables / 2) table_element(&out, kUnknown, 3); /* a table of no description */
    }
    sequence_element(&out, n_tables);
    return out + "</KX4ServerDatabase>\n";
  }

 private:
  static constexpr rowdb_table kUnknown = {
      "NOPE", 12, {{"id", ROWDB_INT, 4, 4, XL_PK_AI}, {"v", ROWDB_INT, 8, 4, 0}, {"", 0, 0, 0, 0}}};

  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t pick(size_t n) { return (size_t)(next() % n); }
  template <size_t N>
  const char *pick(const char *const (&list)[N]) {
    return list[pick(N)];
  }

  static std::string escaped(const std::string &text) {
    char *e = rowdb_xml_escape(text.c_str());
    std::string out = e ? e : "";
    free(e);
    return out;
  }
  static void column(std::string *out, const std::string &name, const std::string &value) {
    *out += "\t\t<KX4ServerColumn name=\"" + name + "\">" + value + "</KX4ServerColumn>\n";
  }

  /* A text for a field of `size` bytes: from the lists, or as long as the field can hold, one
  ** more, far more, and with an apostrophe or an entity where the field ends. */
  std::string text_value(int size) {
    size_t cap = (size_t)size - 1;
    switch (pick(8)) {
      case 0:
        return escaped(std::string(cap, 'x'));
      case 1:
        return escaped(std::string(cap + 1 + pick(40), 'y'));
      case 2:
        return escaped(std::string(cap > 0 ? cap - 1 : 0, 'z') + "'\"tail");
      case 3:
        return std::string(cap > 2 ? cap - 2 : 0, 'w') + "&amp;&lt;&#10;rest";
      case 4:
        return pick(kRawTexts);
      default:
        return escaped(pick(kTexts));
    }
  }

  /* Passwords that can all be read (one that cannot stops the import): digits of the current
  ** key, the all-zero form, plain texts. */
  std::string password_value(int size) {
    switch (pick(5)) {
      case 0:
        return "PWD:" + digits(pick(kTexts));
      case 1:
        return "PWD:" + std::string(512, '0');
      default: {
        std::string v = text_value(size);
        return v.compare(0, 4, "PWD:") == 0 ? "pwd:" + v.substr(4) : v;
      }
    }
  }

  static std::string digits(const char *plain) {
    char hex[ROWDB_PWD_HEX_MAX + 1];
    int hex_size = (int)sizeof(hex);
    EXPECT_EQ(rowdb_pwd_encrypt(plain, hex, &hex_size), 0);
    return hex;
  }

  /* The id of a row of a table with or without AUTOINCREMENT. */
  std::string id_value(bool autoincrement) {
    switch (pick(10)) {
      case 0:
        return "0";
      case 1:
        return used_.empty() ? "1" : std::to_string(used_[pick(used_.size())]); /* duplicate */
      case 2:
        return "-" + std::to_string(1 + pick(5));
      case 3: /* the largest id, rarely: the ids assigned after it are picked below it, and an
              ** AUTOINCREMENT table has none left (which stops the import: it gets none) */
        if (!autoincrement && pick(6) == 0)
          return pick(2) ? "2147483647" : "+002147483647"; /* the same id; one beyond refuses */
        return std::to_string(next_id_ + 1000000);
      case 4:
        return "abc";
      default: {
        int id = next_id_++ + (int)pick(3);
        used_.push_back(id);
        return std::to_string(id);
      }
    }
  }

  void row(std::string *out, const rowdb_table &t) {
    *out += "\t<KX4ServerRow>\n";
    if (pick(12) == 0) { /* no column at all */
      *out += "\t</KX4ServerRow>\n";
      return;
    }
    for (int c = 0; t.columns[c].name[0]; c++) {
      const rowdb_column &col = t.columns[c];
      if (pick(6) == 0) continue; /* missing from the file */
      std::string v;
      if (c == 0) {
        v = id_value((col.flags & ROWDB_AUTOINCREMENT) != 0);
      } else if (col.type == ROWDB_TEXT) {
        v = text_value(col.size);
      } else if (col.type == ROWDB_PWD) {
        v = password_value(col.size);
      } else {
        v = pick(kNumbers);
      }
      column(out, col.name, v);
      if (pick(20) == 0) /* given twice */
        column(out, col.name,
               c == 0 ? id_value((col.flags & ROWDB_AUTOINCREMENT) != 0) : pick(kNumbers));
    }
    if (pick(10) == 0) column(out, "not_a_column", "1");
    *out += "\t</KX4ServerRow>\n";
  }

  void table_element(std::string *out, const rowdb_table &t, int rows) {
    used_.clear();
    next_id_ = 1;
    *out += std::string("<KX4ServerTable name=\"") + t.name + "\">\n";
    for (int r = 0; r < rows; r++) row(out, t);
    *out += "</KX4ServerTable>\n\n";
  }

  void sequence_element(std::string *out, int n_tables) {
    *out += "<KX4ServerTable name=\"sqlite_sequence\">\n";
    for (int i = 0; i < 12; i++) {
      const char *name = pick(4) == 0 ? "NOPE" : kDescription.tables[pick(n_tables)]->name;
      *out += "\t<KX4ServerRow>\n";
      if (pick(8)) column(out, "name", name);
      /* Now and then above every id of the file: the rows without id then get theirs above. */
      if (pick(8))
        column(out, "seq",
               pick(3) ? std::to_string(pick(3000) + (pick(4) ? 0 : 2000000)) : pick(kNumbers));
      *out += "\t</KX4ServerRow>\n";
    }
    *out += "</KX4ServerTable>\n\n";
  }

  uint64_t state_;
  int next_id_ = 1;
  std::vector<int> used_;
};

/* The CREATE TABLE of `t` with other declared types (every affinity, and none), the key kept:
** a table of another schema version. */
std::string retyped(const rowdb_table &t) {
  static const char *const kDeclared[] = {"TEXT", "INTEGER", "REAL", "NUMERIC", "BLOB", ""};
  std::string sql = std::string("DROP TABLE ") + t.name + "; CREATE TABLE " + t.name +
                    " (id INTEGER PRIMARY KEY AUTOINCREMENT";
  for (int c = 1; t.columns[c].name[0]; c++)
    sql += std::string(", ") + t.columns[c].name + " " + kDeclared[c % 6];
  return sql + ");";
}

}  // namespace same_inserts

TEST_F(XmlEqTest, PreparedInsertsStoreWhatTheirTextStores) {
  using same_inserts::kDescription;
  const std::string triggers =
      "CREATE TRIGGER ta BEFORE INSERT ON PARAM WHEN NEW.id % 3 = 0 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER ti BEFORE INSERT ON ALARM_CALL WHEN NEW.lift % 2 = 1 "
      "BEGIN SELECT RAISE(IGNORE); END;"
      "CREATE TRIGGER tf BEFORE INSERT ON COMPANY WHEN length(NEW.name) > 50 "
      "BEGIN SELECT RAISE(FAIL, 'failed'); END;";
  struct Setup {
    const char *what;
    std::string sql; /* run on the new database before the import */
    bool stops;
  } setups[] = {
      {"the tables of the description", "", false},
      {"triggers that refuse and pass over rows", triggers, false},
      {"tables of other declared types",
       same_inserts::retyped(cfgdb_table_alarm_call) + same_inserts::retyped(kOddWidths) +
           same_inserts::retyped(cfgdb_table_user) + same_inserts::retyped(cfgdb_table_param),
       false},
      {"a trigger that rolls the import back",
       "CREATE TRIGGER tr BEFORE INSERT ON LIFT WHEN NEW.id > 5 "
       "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END",
       true},
      {"a table of another column count", "DROP TABLE PLAN; CREATE TABLE PLAN (id, name)", true},
  };
  for (int seed = 1; seed <= 3; seed++) {
    same_inserts::Generator gen((uint64_t)seed);
    /* The last file is large enough to be read on the helper thread. */
    std::string text = seed == 3 ? std::string(5 << 20, 'p') + "\n" : std::string();
    text += gen.file(seed == 2 ? 60 : 25);
    ASSERT_TRUE(write_file("same.xml", text));
    for (const Setup &setup : setups) {
      SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ": " + setup.what);
      std::string results[2];
      int rc[2];
      for (int prepared = 0; prepared <= 1; prepared++) {
        rowdb_handle h;
        memset(&h, 0, sizeof(h));
        ASSERT_EQ(rowdb_open(&h, "same", &kDescription, ROWDB_OPEN_MEMORY), 0);
        ASSERT_EQ(sqlite3_exec(h.db, setup.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        rc[prepared] =
            prepared ? rowdb_xml_import(&h, "same.xml", 0) : whole_line::import(&h, "same.xml", 0);
        results[prepared] = same_inserts::dump(&h);
        rowdb_close(&h);
      }
      EXPECT_EQ(rc[0], setup.stops ? 1 : 0);
      EXPECT_EQ(rc[1], rc[0]);
      if (!setup.stops) {
        EXPECT_GT(results[0].size(), 20000u);
      }
      if (results[1] != results[0]) {
        size_t at = 0;
        while (at < results[0].size() && results[1][at] == results[0][at]) at++;
        size_t from = at > 300 ? at - 300 : 0;
        ADD_FAILURE() << "differs at " << at << "\ntext:     " << results[0].substr(from, 500)
                      << "\nprepared: " << results[1].substr(from, 500);
      }
    }
  }
}

/* Peak resident memory that importing `path` adds to a child process, and the length of the
** text the import stored in PARAM.value (-1 for none). */
struct ImportGrowth {
  long peak_growth = -1;
  long result = -1;
  long value_length = -1;
};
ImportGrowth import_in_child(const char *path, int convert_ansi) {
  ImportGrowth g;
  int fd[2];
  if (pipe(fd) != 0) return g;
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    rowdb_handle h;
    memset(&h, 0, sizeof(h));
    if (rowdb_open(&h, "mem", &xl_description, ROWDB_OPEN_MEMORY) == 0) {
      struct rusage before, after;
      getrusage(RUSAGE_SELF, &before);
      g.result = rowdb_xml_import(&h, path, convert_ansi);
      getrusage(RUSAGE_SELF, &after);
      g.peak_growth = (after.ru_maxrss - before.ru_maxrss) * 1024L;
      sqlite3_exec(
          h.db, "SELECT length(value) FROM PARAM",
          [](void *arg, int, char **vals, char **) {
            *(long *)arg = vals[0] ? atol(vals[0]) : -1;
            return 0;
          },
          &g.value_length, nullptr);
      rowdb_close(&h);
    }
    ssize_t w = write(fd[1], &g, sizeof(g));
    _exit(w == (ssize_t)sizeof(g) ? 0 : 1);
  }
  close(fd[1]);
  if (pid > 0) {
    if (read(fd[0], &g, sizeof(g)) != (ssize_t)sizeof(g)) g = ImportGrowth();
    waitpid(pid, nullptr, 0);
  }
  close(fd[0]);
  return g;
}

TEST_F(XmlTest, OneLongLineTakesLittleMemory) {
  /* The line is never held: a value of 64 MiB adds far less than itself to the peak, with and
  ** without the legacy-encoding flag (a line that holds the whole value took three times its
  ** size and more). */
  const size_t line = 64u << 20;
  FILE *f = fopen("long.xml", "w");
  ASSERT_NE(f, nullptr);
  fputs(kHead, f);
  fputs(
      "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
      "\t\t<KX4ServerColumn name=\"value\">",
      f);
  std::string block(1u << 20, 'x');
  for (size_t n = 0; n < line; n += block.size()) fwrite(block.data(), 1, block.size(), f);
  fputs("</KX4ServerColumn>\n\t</KX4ServerRow>\n</KX4ServerTable>\n\n</KX4ServerDatabase>\n", f);
  ASSERT_EQ(fclose(f), 0);
  for (int convert = 0; convert <= 1; convert++) {
    ImportGrowth g = import_in_child("long.xml", convert);
    EXPECT_EQ(g.result, 0) << convert;
    EXPECT_EQ(g.value_length, 99) << convert;
    EXPECT_GE(g.peak_growth, 0) << convert;
    EXPECT_LT(g.peak_growth, (long)(line / 4)) << convert;
  }
}

/* ---- export ---- */

TEST_F(XmlTest, ExportEmptyDatabase) {
  static const rowdb_description empty = {"empty", {nullptr}};
  ASSERT_EQ(rowdb_open(&a_, "a", &empty, ROWDB_OPEN_FILE), 0);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", (int)0x931446f8), 0);
  EXPECT_EQ(read_file("out.xml"),
            "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"-1827387656\">\n\n"
            "</KX4ServerDatabase>\n");
  ASSERT_EQ(import_text(read_file("out.xml")), 0);
}

TEST_F(XmlTest, ExportOrderFormatAndXmllint) {
  open_a();
  auto p = new_row(xl_param, 0);
  set_text(xl_param, p, "name", "log_level");
  set_text(xl_param, p, "value", "a<b>&\"c\"\nd");
  ASSERT_EQ(rowdb_insert(&a_, "PARAM", p.data(), nullptr), 0);
  auto l = new_row(xl_lines_cfg, 3);
  ASSERT_EQ(rowdb_insert(&a_, "LINES_CFG", l.data(), nullptr), 0);
  /* A table the description lacks, with an odd name, is exported too and read safely. */
  ASSERT_EQ(sqlite3_exec(a_.db,
                         "CREATE TABLE \"odd\"\"name\" (x); INSERT INTO \"odd\"\"name\" "
                         "VALUES (NULL); INSERT INTO \"odd\"\"name\" VALUES (1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 7), 0);
  std::string x = read_file("out.xml");

  std::vector<std::string> tables;
  std::istringstream in(x);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "<KX4ServerTable name=\"";
    if (line.compare(0, key.size(), key) == 0)
      tables.push_back(line.substr(key.size(), line.size() - key.size() - 2));
  }
  std::vector<std::string> want = {"ALARM_CALL", "FS_STORAGE", "LINES_CFG",     "LINE_CFG",
                                   "PARAM",      "REPORT",     "odd&quot;name", "sqlite_sequence"};
  EXPECT_EQ(tables, want);
  EXPECT_EQ(x.compare(0, sizeof(kHead) - 1, kHead), 0);
  EXPECT_NE(x.find("<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
                   "\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n"
                   "\t\t<KX4ServerColumn name=\"name\">log_level</KX4ServerColumn>\n"
                   "\t\t<KX4ServerColumn name=\"value\">a&lt;b&gt;&amp;'c'&#10;d"
                   "</KX4ServerColumn>\n\t</KX4ServerRow>\n</KX4ServerTable>\n\n"),
            std::string::npos);
  /* SQL NULL gets no column line. */
  EXPECT_NE(x.find("<KX4ServerTable name=\"odd&quot;name\">\n\t<KX4ServerRow>\n\t</KX4ServerRow>\n"
                   "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"x\">1</KX4ServerColumn>\n"),
            std::string::npos);
  EXPECT_EQ(x.substr(x.size() - 21), "</KX4ServerDatabase>\n");
  EXPECT_EQ(x.find('\r'), std::string::npos);
  EXPECT_EQ(system("xmllint --noout out.xml"), 0);
}

/* The export as sqlite3_exec's row callback hands the values over, one formatted write per text:
** the reference that the export must match byte for byte.  Every value is the text SQLite gives
** for it (up to a NUL byte), escaped; names are escaped as well. */
namespace exec_export {

std::string escaped(const char *text) {
  char *e = rowdb_xml_escape(text);
  std::string out = e ? e : "";
  free(e);
  return out;
}

int row(void *arg, int ncols, char **values, char **names) {
  std::string *out = static_cast<std::string *>(arg);
  *out += "\t<KX4ServerRow>\n";
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue;
    *out += "\t\t<KX4ServerColumn name=\"" + escaped(names[i]) + "\">" + escaped(values[i]) +
            "</KX4ServerColumn>\n";
  }
  *out += "\t</KX4ServerRow>\n";
  return 0;
}

std::string file(sqlite3 *db, int version) {
  std::string out = "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"" +
                    std::to_string(version) + "\">\n\n";
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
      [](void *arg, int, char **v, char **) {
        static_cast<std::vector<std::string> *>(arg)->push_back(v[0]);
        return 0;
      },
      &tables, nullptr);
  for (const std::string &t : tables) {
    out += "<KX4ServerTable name=\"" + escaped(t.c_str()) + "\">\n";
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    EXPECT_EQ(sqlite3_exec(db, ("SELECT * FROM " + quoted + "\"").c_str(), row, &out, nullptr),
              SQLITE_OK);
    out += "</KX4ServerTable>\n\n";
  }
  return out + "</KX4ServerDatabase>\n";
}

}  // namespace exec_export

/* Fills a_ (open) with values of every storage class in tables of every kind: integers at
** their bounds, reals, texts with every escape and bytes of no UTF-8, blobs with a NUL inside,
** NULLs, texts longer than the export's output chunks, names that need escaping or quoting, an
** empty table, and enough rows to fill several chunks. */
void XmlTest::fill_values_of_every_kind() {
  rowdb_handle *a = &a_;
  auto r = new_row(xl_alarm_call, 0);
  set_text(xl_alarm_call, r, "note",
           "Door fault <E17>; reset & \"confirmed\"\nby 'remote'\r\t\x1a");
  set_text(xl_alarm_call, r, "tel_num", "+420 600 \xc3\xbc\xfc");
  ASSERT_EQ(rowdb_exec(a, "BEGIN", nullptr, nullptr), 0);
  for (int i = 0; i < 5000; i++) {
    set_int(xl_alarm_call, r, "lift", i * 7919 - 50000);
    ASSERT_EQ(rowdb_insert(a, "ALARM_CALL", r.data(), nullptr), 0);
  }
  ASSERT_EQ(rowdb_exec(a, "END", nullptr, nullptr), 0);
  const char *const sql[] = {
      "CREATE TABLE \"we\"\"ird & <name>\" (\"c&\"\"1\", \"<c2>\", c3)",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (-9223372036854775808, 9223372036854775807, 0)",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (3.25, -0.0, 1e300)",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (1.0, 123456789.123456789, -2.5e-7)",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (x'41004243', x'', x'c3bc3c26')",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (NULL, '', NULL)",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES ('&amp;&lt;&#10;', '''', '\"')",
      "INSERT INTO \"we\"\"ird & <name>\" VALUES (-1, 2147483648, -2147483649)",
      "CREATE TABLE empty_one (a, b)",
      "CREATE TABLE long_one (v)",
      "INSERT INTO long_one VALUES (printf('%.*c', 2000000, '<'))",
      "INSERT INTO long_one VALUES (printf('%.*c', 5000000, 'a') || '&' || char(10))",
      "INSERT INTO PARAM (name, value) VALUES ('typed', 42)",
      "INSERT INTO PARAM (name, value) VALUES (x'6e', 4.5)",
  };
  for (const char *q : sql) ASSERT_EQ(rowdb_exec(a, q, nullptr, nullptr), 0) << q;
}

/* The file is byte for byte what the callback interface writes. */
TEST_F(XmlTest, ExportWritesWhatTheCallbackInterfaceWrites) {
  open_a();
  ASSERT_NO_FATAL_FAILURE(fill_values_of_every_kind());
  const std::string want = exec_export::file(a_.db, -1827387656);
  ASSERT_EQ(rowdb_xml_export(&a_, "by-path.xml", -1827387656), 0);
  int fd = open("by-fd.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rowdb_xml_export_fd(&a_, fd, -1827387656), 0);
  close(fd);
  for (const char *name : {"by-path.xml", "by-fd.xml"}) {
    const std::string got = read_file(name);
    EXPECT_EQ(got.size(), want.size()) << name;
    if (got != want) {
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
      ADD_FAILURE() << name << " differs at " << at << "\nwant: " << want.substr(at, 200)
                    << "\ngot:  " << got.substr(at, 200);
    }
  }
}

/* The public row writers, rowdb_xml_export_table and rowdb_xml_write_row under sqlite3_exec,
** write the rows as the export does: the file built from them table by table is the export. */
TEST_F(XmlTest, ThePublicRowWritersWriteWhatTheExportWrites) {
  open_a();
  ASSERT_NO_FATAL_FAILURE(fill_values_of_every_kind());
  ASSERT_EQ(rowdb_xml_export(&a_, "export.xml", 5), 0);
  const std::string want = read_file("export.xml");
  std::vector<std::string> tables;
  ASSERT_EQ(sqlite3_exec(
                a_.db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                [](void *arg, int, char **v, char **) {
                  static_cast<std::vector<std::string> *>(arg)->push_back(v[0]);
                  return 0;
                },
                &tables, nullptr),
            SQLITE_OK);
  ASSERT_GT(tables.size(), 3u);
  for (int by_table = 0; by_table <= 1; by_table++) {
    FILE *f = fopen("public.xml", "w");
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"5\">\n\n", f);
    for (const std::string &t : tables) {
      if (by_table) {
        EXPECT_EQ(rowdb_xml_export_table(&a_, t.c_str(), f), 0) << t;
        continue;
      }
      fprintf(f, "<KX4ServerTable name=\"%s\">\n", exec_export::escaped(t.c_str()).c_str());
      rowdb_exec_ctx ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.file = f;
      std::string sql = "SELECT * FROM \"";
      for (char c : t) sql += c == '"' ? std::string("\"\"") : std::string(1, c);
      EXPECT_EQ(sqlite3_exec(a_.db, (sql + "\"").c_str(), rowdb_xml_write_row, &ctx, nullptr),
                SQLITE_OK)
          << t;
      fputs("</KX4ServerTable>\n\n", f);
    }
    fputs("</KX4ServerDatabase>\n", f);
    ASSERT_EQ(fclose(f), 0);
    const std::string got = read_file("public.xml");
    EXPECT_EQ(got.size(), want.size()) << by_table;
    if (got != want) {
      size_t at = 0;
      while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
      ADD_FAILURE() << by_table << " differs at " << at << "\nwant: " << want.substr(at, 200)
                    << "\ngot:  " << got.substr(at, 200);
    }
  }
  /* A write that fails stops the query. */
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  ctx.file = full;
  EXPECT_EQ(sqlite3_exec(a_.db, "SELECT * FROM ALARM_CALL", rowdb_xml_write_row, &ctx, nullptr),
            SQLITE_ABORT);
  EXPECT_EQ(rowdb_xml_export_table(&a_, "ALARM_CALL", full), 1);
  fclose(full);
}

TEST_F(XmlTest, ExportFailuresGiveOne) {
  open_a();
  auto r = new_row(xl_alarm_call, 0);
  set_text(xl_alarm_call, r, "note", std::string(500, 'n'));
  ASSERT_EQ(rowdb_exec(&a_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
  /* More than the export's stream buffer, so writes fail while rows still stream. */
  for (int i = 0; i < 3000; i++) ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  ASSERT_EQ(rowdb_exec(&a_, "END TRANSACTION", nullptr, nullptr), 0);
  EXPECT_EQ(rowdb_xml_export(&a_, "/dev/full", 1), 1);           /* every write fails */
  EXPECT_EQ(rowdb_xml_export(&a_, "no/such/dir/out.xml", 1), 1); /* cannot be created */
  rowdb_handle closed;
  memset(&closed, 0, sizeof(closed));
  EXPECT_EQ(rowdb_xml_export(&closed, "closed.xml", 1), 1); /* not open */
  EXPECT_NE(access("closed.xml", F_OK), 0);                 /* and no file left */
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(rowdb_xml_export_fd(&a_, full, 1), 1);
  close(full);
  EXPECT_EQ(rowdb_xml_export_fd(&a_, -1, 1), 1);
}

/* A large export hands its writing to a thread of its own: the file is the same whether the
** thread takes over at once, part-way or never, and a failed write fails it alike. */
TEST_F(XmlTest, ExportWritesTheSameFileWithOrWithoutItsWriterThread) {
  open_a();
  auto r = new_row(xl_alarm_call, 0);
  set_text(xl_alarm_call, r, "note", std::string(500, 'n'));
  ASSERT_EQ(rowdb_exec(&a_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
  /* Several of the stream's 4 MiB chunks. */
  for (int i = 0; i < 20000; i++) ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  ASSERT_EQ(rowdb_exec(&a_, "END TRANSACTION", nullptr, nullptr), 0);
  size_t old = rowdb_xml_test_export_thread_after(SIZE_MAX);
  ASSERT_EQ(rowdb_xml_export(&a_, "alone.xml", 1), 0);
  const std::string want = read_file("alone.xml");
  ASSERT_GT(want.size(), (size_t)(12 << 20));
  for (size_t after : {(size_t)0, (size_t)(6 << 20)}) {
    SCOPED_TRACE(after);
    rowdb_xml_test_export_thread_after(after);
    ASSERT_EQ(rowdb_xml_export(&a_, "threaded.xml", 1), 0);
    EXPECT_TRUE(read_file("threaded.xml") == want);
    EXPECT_EQ(rowdb_xml_export(&a_, "/dev/full", 1), 1);
  }
  rowdb_xml_test_export_thread_after(old);
}

TEST_F(XmlTest, ExportIntoAnOpenFileLeavesItOpenForTheCaller) {
  open_a();
  auto r = new_row(xl_param, 0);
  set_text(xl_param, r, "name", "listen_port");
  ASSERT_EQ(rowdb_insert(&a_, "PARAM", r.data(), nullptr), 0);
  ASSERT_EQ(rowdb_xml_export(&a_, "by-path.xml", 5), 0);
  int fd = open("by-fd.xml", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  ASSERT_EQ(rowdb_xml_export_fd(&a_, fd, 5), 0);
  EXPECT_EQ(write(fd, "y", 1), 1);  // still open, at the end of the export
  close(fd);
  EXPECT_EQ(read_file("by-fd.xml"), "x" + read_file("by-path.xml") + "y");
}

/* ---- round trip ---- */

TEST_F(XmlTest, RoundTripHostileValues) {
  open_a();
  const std::string hostile[] = {
      "line1\nline2\n",
      "cr\rinside\r",
      "& < > &amp;lt; &#10; &quot;",
      "it's 'quoted' ''",
      "</KX4ServerColumn><KX4ServerRow>",
      "\x1a\x01\t\xe9\xff",
  };
  int id = 10;
  std::vector<std::vector<unsigned char>> want_alarm;
  for (const auto &h : hostile) {
    auto r = new_row(xl_alarm_call, id++);
    set_text(xl_alarm_call, r, "note", h);
    set_text(xl_alarm_call, r, "tel_num", h.substr(0, 99));
    set_int(xl_alarm_call, r, "time_stamp", -2147483647 - 1);
    set_int(xl_alarm_call, r, "duration", 2147483647);
    ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  }
  /* Full texts: every character needs doubling or an entity. */
  const std::string full[] = {std::string(4095, '\''), std::string(4095, '<'),
                              std::string(4095, '\n'), std::string(4095, '&')};
  for (const auto &t : full) {
    auto l = new_row(xl_lines_cfg, id++);
    set_text(xl_lines_cfg, l, "certificate", t);
    set_text(xl_lines_cfg, l, "outgoing_calls_message_dest", std::string(511, '\''));
    ASSERT_EQ(rowdb_insert(&a_, "LINES_CFG", l.data(), nullptr), 0);
  }
  auto rep = new_row(xl_report, 1);
  const char *bodies[] = {"checking_body_text", "alarm_body_text", "outgoing_body_text",
                          "instant_body_text"};
  for (const char *b : bodies) set_text(xl_report, rep, b, std::string(1999, '\''));
  const char *subjects[] = {"checking_subject_text", "alarm_subject_text", "outgoing_subject_text",
                            "instant_subject_text", "instant_group_description"};
  for (const char *s : subjects) set_text(xl_report, rep, s, std::string(79, '>'));
  ASSERT_EQ(rowdb_insert(&a_, "REPORT", rep.data(), nullptr), 0);

  const std::string passwords[] = {"", "secret", "p&<'>\"\n", std::string(511, 'z')};
  for (const auto &pw : passwords) {
    auto lc = new_row(xl_line_cfg, 0);
    set_text(xl_line_cfg, lc, "password", pw);
    set_text(xl_line_cfg, lc, "username", std::string(511, '"'));
    ASSERT_EQ(rowdb_insert(&a_, "LINE_CFG", lc.data(), nullptr), 0);
  }
  auto fs = new_row(xl_fs_storage, 0);
  set_int(xl_fs_storage, fs, "maximum_size", -9223372036854775807LL - 1);
  ASSERT_EQ(rowdb_insert(&a_, "FS_STORAGE", fs.data(), nullptr), 0);
  /* A timestamp from long ago survives (import mode keeps stored times). */
  ASSERT_EQ(sqlite3_exec(a_.db, "UPDATE ALARM_CALL SET timestamp=12345", nullptr, nullptr, nullptr),
            SQLITE_OK);

  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  open_b();
  ASSERT_EQ(rowdb_xml_import(&b_, "out.xml", 0), 0);

  const rowdb_table *tabs[] = {&xl_alarm_call, &xl_lines_cfg,  &xl_line_cfg,
                               &xl_report,     &xl_fs_storage, &xl_param};
  for (const rowdb_table *t : tabs) {
    auto ra = select_all(&a_, *t);
    auto rb = select_all(&b_, *t);
    ASSERT_EQ(ra.size(), rb.size()) << t->name;
    for (size_t i = 0; i < ra.size(); i++) EXPECT_TRUE(ra[i] == rb[i]) << t->name << " row " << i;
  }
  EXPECT_EQ(count_rows(&b_, "LINES_CFG"), 4);
  EXPECT_EQ(count_rows(&b_, "REPORT"), 1);
  auto lc = select_all(&b_, xl_line_cfg);
  ASSERT_EQ(lc.size(), 4u);
  const int password = off(xl_line_cfg, "password");
  EXPECT_STREQ((const char *)&lc[2][password], "p&<'>\"\n");
  EXPECT_EQ(std::string((const char *)&lc[3][password]), std::string(511, 'z'));
  EXPECT_EQ(std::string((const char *)&lc[3][off(xl_line_cfg, "username")]),
            std::string(511, '\''));
  auto ac = select_all(&b_, xl_alarm_call);
  EXPECT_EQ(rowdb_get32(ac[0].data(), off(xl_alarm_call, "timestamp")), 12345);
  /* Stored passwords are enciphered. */
  sqlite3_stmt *st;
  ASSERT_EQ(sqlite3_prepare_v2(b_.db, "SELECT password FROM LINE_CFG", -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW)
    EXPECT_EQ(strncmp((const char *)sqlite3_column_text(st, 0), "PWD:", 4), 0);
  sqlite3_finalize(st);
}

TEST_F(XmlTest, ExportOfPlainValuesIsWellFormedXml) {
  open_a();
  auto r = new_row(xl_report, 0);
  set_text(xl_report, r, "alarm_body_text", "Dear <user>,\n\"lift\" & 'shaft'\r\n\xc3\xa9");
  ASSERT_EQ(rowdb_insert(&a_, "REPORT", r.data(), nullptr), 0);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  EXPECT_EQ(system("xmllint --noout out.xml"), 0);
}

TEST_F(XmlTest, RoundTripOfManyRows) {
  /* Tens of megabytes: the export's blocks and the import's batches each turn over many times. */
  open_a();
  ASSERT_EQ(rowdb_exec(&a_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
  for (int i = 1; i <= 30000; i++) {
    auto r = new_row(xl_alarm_call, i * 3);
    set_text(xl_alarm_call, r, "note", std::string(500 + i % 90, (char)('a' + i % 26)) + "&<\n");
    set_int(xl_alarm_call, r, "lift", i);
    ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  }
  ASSERT_EQ(rowdb_exec(&a_, "END TRANSACTION", nullptr, nullptr), 0);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  /* A write that fails while rows still stream (the failure reaches the rows being formatted,
  ** and the close still closes the file). */
  EXPECT_EQ(rowdb_xml_export(&a_, "/dev/full", 1), 1);
  open_b();
  ASSERT_EQ(rowdb_xml_import(&b_, "out.xml", 0), 0);
  /* Compared in SQL: a select of this many rows into one block is slow under the sanitizers. */
  std::string diff;
  ASSERT_EQ(sqlite3_exec(
                b_.db,
                "ATTACH 'a.db' AS a; SELECT (SELECT count(*) FROM main.ALARM_CALL) || ' ' || "
                "(SELECT count(*) FROM (SELECT * FROM main.ALARM_CALL EXCEPT "
                "SELECT * FROM a.ALARM_CALL))",
                [](void *arg, int, char **vals, char **) {
                  *(std::string *)arg = vals[0] ? vals[0] : "";
                  return 0;
                },
                &diff, nullptr),
            SQLITE_OK);
  EXPECT_EQ(diff, "30000 0");
}

/* ---- an export fed straight into an import ---- */

/* An export whose bytes an import reads as they are written (RowdbXmlFeed) gives the import of
** its file and writes that file alike.  A failed export reaches the import as an error, however
** whole the bytes it handed over look, and an import that stops early leaves no writer
** waiting, however much it still has to hand over. */
TEST_F(XmlTest, AnExportFedIntoAnImport) {
  open_a();
  ASSERT_EQ(rowdb_exec(&a_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
  for (int i = 1; i <= 40000; i++) {
    auto r = new_row(xl_alarm_call, i);
    set_text(xl_alarm_call, r, "note", std::string(500, (char)('a' + i % 26)));
    ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  }
  ASSERT_EQ(rowdb_exec(&a_, "END TRANSACTION", nullptr, nullptr), 0);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  const std::string file = read_file("out.xml");
  ASSERT_GT(file.size(), (size_t)(20 << 20));  // more than the feed holds unread

  size_t old_after = rowdb_xml_test_export_thread_after(0);  // the stream's writer thread too
  // Each case: what the writer does with the feed, and what the import must give.
  struct Case {
    const char *name;
    std::function<int(RowdbXmlFeed *)> write;  // the writer's result
    int writer_rc, import_rc, rows;
  };
  rowdb_handle *a = &a_;
  const Case cases[] = {
      {"an export into its file",
       [a](RowdbXmlFeed *feed) {
         int fd = open("fed.xml", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
         int rc = rowdb_xml_export_fd_feeding(a, fd, 1, feed);
         close(fd);
         return rc;
       },
       0, 0, 40000},
      {"an export whose writes fail",
       [a](RowdbXmlFeed *feed) {
         int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
         int rc = rowdb_xml_export_fd_feeding(a, fd, 1, feed);
         close(fd);
         return rc;
       },
       1, 1, 0},
      {"a whole file, then a failure",
       [&file](RowdbXmlFeed *feed) {
         for (size_t at = 0; at < file.size(); at += 1 << 20)
           feed->put(file.data() + at, std::min(file.size() - at, (size_t)1 << 20));
         feed->end(false);
         return 1;
       },
       1, 1, 0},
      {"a whole file, then its end",
       [&file](RowdbXmlFeed *feed) {
         for (size_t at = 0; at < file.size(); at += 1 << 20)
           feed->put(file.data() + at, std::min(file.size() - at, (size_t)1 << 20));
         feed->end(true);
         return 0;
       },
       0, 0, 40000},
      {"a NUL byte first, then far more than the feed holds",
       [&file](RowdbXmlFeed *feed) {
         const std::string damaged = std::string(kHead) + std::string(1, '\0') + "\n";
         feed->put(damaged.data(), damaged.size());
         for (int i = 0; i < 4; i++) feed->put(file.data(), file.size());
         feed->end(true);
         return 0;
       },
       0, 1, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rowdb_handle into;
    memset(&into, 0, sizeof into);
    std::string name = "into" + std::to_string(n++);
    ASSERT_EQ(rowdb_open(&into, name.c_str(), &xl_description, ROWDB_OPEN_FILE), 0);
    RowdbXmlFeed feed;
    int writer_rc = -1;
    std::thread writer([&] { writer_rc = c.write(&feed); });
    RowdbXmlImportSummary summary;
    int import_rc = rowdb_xml_import_feed(&into, &feed, 0, &summary);
    std::string why = rowdb_last_error();
    writer.join();  // it never waits on an import that ended
    EXPECT_EQ(writer_rc, c.writer_rc);
    EXPECT_EQ(import_rc, c.import_rc) << why;
    EXPECT_EQ(count_rows(&into, "ALARM_CALL"), c.rows);
    if (c.import_rc != 0 && c.writer_rc != 0) {
      EXPECT_EQ(why, "The file cannot be read, or a line of it cannot be converted to UTF-8");
    }
    rowdb_close(&into);
  }
  EXPECT_TRUE(read_file("fed.xml") == file);
  rowdb_xml_test_export_thread_after(old_after);
}

/* ---- odd files ---- */

TEST_F(XmlTest, ImportOddFiles) {
  const std::string row5 =
      "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">5</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"name\">five</KX4ServerColumn>\n"
      "\t</KX4ServerRow>\n";
  struct {
    const char *what;
    std::string text;
    int result;
    int params; /* rows in PARAM after the import */
  } cases[] = {
      {"declaration and database on one line",
       "<?xml version=\"1.0\"?><KX4ServerDatabase version=\"1\">\n<KX4ServerTable "
       "name=\"PARAM\">\n" +
           row5 + kEnd,
       1, 0},
      {"one-line start, then a proper declaration and database",
       "<?xml version=\"1.0\"?><KX4ServerDatabase version=\"1\">\n<?xml version=\"1.0\"?>\n"
       "<KX4ServerDatabase version=\"1\">\n<KX4ServerTable name=\"PARAM\">\n" +
           row5 + kEnd,
       0, 1},
      {"lines before the declaration and between it and the database are passed over",
       "<KX4ServerTable name=\"PARAM\">\n" + row5 + kEnd + "<?xml version=\"1.0\"?>\n" + row5 +
           kEnd + "<KX4ServerDatabase version=\"1\">\n" + kEnd,
       0, 0},
      {"no declaration", "<KX4ServerDatabase version=\"1\">\n" + std::string(kEnd), 1, 0},
      {"empty file", "", 1, 0},
      {"ends right after the database line: cut short", std::string(kHead), 1, 0},
      {"ends inside a row: cut short",
       std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + row5 +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">six</KX4ServerColumn>\n",
       1, 0},
      {"ends after the last table: cut short",
       std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + row5 + "</KX4ServerTable>\n", 1,
       0},
      {"the end line ends the database; what follows it is ignored",
       std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + row5 + "\t" + kEnd +
           "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"name\">after</KX4ServerColumn>\n\t</KX4ServerRow>\n",
       0, 1},
      {"CR LF line ends",
       "<?xml version=\"1.0\"?>\r\n<KX4ServerDatabase version=\"1\">\r\n"
       "<KX4ServerTable name=\"PARAM\">\r\n\t<KX4ServerRow>\r\n"
       "\t\t<KX4ServerColumn name=\"name\">crlf</KX4ServerColumn>\r\n"
       "\t</KX4ServerRow>\r\n</KX4ServerDatabase>\r\n",
       0, 1},
      {"rows without ends are dropped; a row still open at the end line inserts nothing of it",
       std::string(kHead) +
           "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"name\">a</KX4ServerColumn>\n" +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">b</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"name\">c</KX4ServerColumn>\n"
           "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"name\">d</KX4ServerColumn>\n" +
           kEnd,
       0, 1},
      {"rows after a table end go to the table before; duplicate ids and unique names dropped",
       std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + row5 + "</KX4ServerTable>\n" +
           row5 +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">five</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n" +
           kEnd,
       0, 1},
      {"unknown tables, sqlite_sequence, unknown columns, a table line without quote",
       std::string(kHead) + "<KX4ServerTable name=\"NOPE\">\n" + row5 +
           "<KX4ServerTable name=\"sqlite_sequence\">\n" + row5 + "<KX4ServerTable name=\"PARAM\n" +
           row5 + "<KX4ServerTable name=\"PARAM\">\n" +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"zzz\">1</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"name\">x</KX4ServerColumn>\n\t</KX4ServerRow>\n" +
           kEnd,
       0, 1},
      {"binary junk in the body",
       std::string(kHead) + "\x01\xff\x1a<KX4ServerRow\n" + "&&&<<<>>>\n" + kEnd, 0, 0},
      {"a NUL byte in the body: a damaged file",
       std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + row5 +
           std::string("\0\xff\x1a<KX4ServerRow\n", 17) + "&&&<<<>>>\n" + kEnd,
       1, 0},
  };
  for (auto &c : cases) {
    rowdb_close(&b_);
    unlink("b.db");
    EXPECT_EQ(import_text(c.text), c.result) << c.what;
    EXPECT_EQ(count_rows(&b_, "PARAM"), c.params) << c.what;
  }
  EXPECT_EQ(rowdb_xml_import(&b_, "missing.xml", 0), 1);
}

TEST_F(XmlTest, ImportValueForms) {
  std::string text =
      std::string(kHead) +
      "<KX4ServerTable name=\"ALARM_CALL\">\n\t<KX4ServerRow>\n"
      "\t\t<KX4ServerColumn name=\"note\">&quot;q&quot; &amp;lt; &lt;</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"tel_num\"></KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"lift\"></KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"user\">12abc</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"state\">1</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"state\">2</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"timestamp\">99</KX4ServerColumn>\n"
      "\t</KX4ServerRow>\n" +
      /* a text far longer than its field is cut to the field */
      "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">7</KX4ServerColumn>\n"
      "\t\t<KX4ServerColumn name=\"note\">" +
      std::string(6000000, 'n') + "</KX4ServerColumn>\n\t</KX4ServerRow>\n" + kEnd;
  ASSERT_EQ(import_text(text), 0);
  auto rows = select_all(&b_, xl_alarm_call);
  ASSERT_EQ(rows.size(), 2u);
  const int note = off(xl_alarm_call, "note");
  EXPECT_STREQ((const char *)&rows[1][note], "'q' &lt; <");
  /* no id: assigned after the rows of the file */
  EXPECT_EQ(rowdb_get32(rows[1].data(), ROWDB_ID_OFFSET), 8);
  EXPECT_EQ(rowdb_get32(rows[1].data(), off(xl_alarm_call, "user")), 12);
  EXPECT_EQ(rowdb_get32(rows[1].data(), off(xl_alarm_call, "state")), 2);
  EXPECT_EQ(rowdb_get32(rows[1].data(), off(xl_alarm_call, "timestamp")), 99);
  EXPECT_EQ(std::string((const char *)&rows[0][note]), std::string(599, 'n'));
}

/* The one transaction: a refused commit and a transaction that SQLite rolls back by itself
** both leave nothing behind and give 1, in a small file and in one large enough to be read on
** the helper thread (where the reading side is then stopped while it still has rows to give). */
TEST_F(XmlTest, ImportTransactionFailuresLeaveNothing) {
  auto param_row = [](const std::string &name) {
    return "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">" + name +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  struct {
    const char *what;
    const char *sql; /* run on the fresh database before the import */
  } cases[] = {
      {"commit refused (deferred foreign key)",
       "PRAGMA foreign_keys=ON; CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER tr AFTER INSERT ON PARAM WHEN NEW.name='bad' "
       "BEGIN INSERT INTO child VALUES (99); END"},
      {"transaction rolled back by SQLite in the middle",
       "CREATE TRIGGER tr BEFORE INSERT ON PARAM WHEN NEW.name='bad' "
       "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END"},
  };
  for (const auto &c : cases) {
    for (int big = 0; big <= 1; big++) {
      std::string text = big ? std::string(5 << 20, 'p') + "\n" : std::string();
      text += std::string(kHead) + "<KX4ServerTable name=\"PARAM\">\n" + param_row("first") +
              param_row("bad");
      for (int i = 0; i < (big ? 20000 : 3); i++) text += param_row("after" + std::to_string(i));
      text += kEnd;
      rowdb_close(&b_);
      unlink("b.db");
      open_b();
      ASSERT_EQ(sqlite3_exec(b_.db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.what;
      EXPECT_EQ(import_text(text), 1) << c.what << " big " << big;
      EXPECT_EQ(count_rows(&b_, "PARAM"), 0) << c.what << " big " << big;
      EXPECT_NE(sqlite3_get_autocommit(b_.db), 0) << c.what << " big " << big;
    }
  }
}

/* A file cut anywhere before its end line (an export killed or failing half-way) imports
** nothing and says why; the whole file imports. */
TEST_F(XmlTest, ImportRefusesAFileCutShort) {
  open_a();
  for (int i = 1; i <= 3; i++) {
    auto p = new_row(xl_param, 0);
    set_text(xl_param, p, "name", "p" + std::to_string(i));
    ASSERT_EQ(rowdb_insert(&a_, "PARAM", p.data(), nullptr), 0);
    auto r = new_row(xl_alarm_call, 0);
    ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  }
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  const std::string whole = read_file("out.xml");
  const size_t end_line = whole.rfind(kEnd);
  ASSERT_NE(end_line, std::string::npos);
  std::vector<size_t> cuts;
  for (size_t at = whole.find('\n'); at < end_line; at = whole.find('\n', at + 1)) {
    cuts.push_back(at + 1); /* after a whole line */
    cuts.push_back(at - 3); /* inside a line */
  }
  cuts.push_back(end_line + 10); /* inside the end line */
  /* Nothing is kept, so one database serves every cut. */
  for (size_t cut : cuts) {
    rowdb_clear_error();
    EXPECT_EQ(import_text(whole.substr(0, cut)), 1) << cut;
    EXPECT_EQ(count_rows(&b_, "PARAM") + count_rows(&b_, "ALARM_CALL"), 0) << cut;
    if (cut > 60) {
      EXPECT_NE(std::string(rowdb_last_error()).find("cut short"), std::string::npos)
          << cut << ": " << rowdb_last_error();
    }
  }
  /* A file large enough to be read on the helper thread. */
  const std::string padding = std::string(5 << 20, 'p') + "\n";
  rowdb_clear_error();
  EXPECT_EQ(import_text(padding + whole.substr(0, end_line)), 1);
  EXPECT_EQ(count_rows(&b_, "PARAM") + count_rows(&b_, "ALARM_CALL"), 0);
  EXPECT_NE(std::string(rowdb_last_error()).find("cut short"), std::string::npos);

  ASSERT_EQ(import_text(padding + whole), 0);
  EXPECT_EQ(count_rows(&b_, "PARAM"), 3);
  EXPECT_EQ(count_rows(&b_, "ALARM_CALL"), 3);
}

/* Only a row that SQLite refuses for its own values (SQLITE_CONSTRAINT) is dropped.  When the
** database itself is at fault, or a value cannot be written at all, the import stops at once,
** keeps nothing and says why. */
TEST_F(XmlTest, ImportStopsAtFailuresThatAreNotTheRows) {
  std::string text = std::string(kHead) +
                     "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
                     "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n"
                     "\t</KX4ServerRow>\n</KX4ServerTable>\n<KX4ServerTable name=\"LINE_CFG\">\n"
                     "\t<KX4ServerRow>\n"
                     "\t\t<KX4ServerColumn name=\"username\">u</KX4ServerColumn>\n"
                     "\t\t<KX4ServerColumn name=\"password\">secret</KX4ServerColumn>\n"
                     "\t</KX4ServerRow>\n</KX4ServerTable>\n<KX4ServerTable name=\"ALARM_CALL\">\n";
  for (int i = 0; i < 40; i++)
    text += "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"note\">" + std::string(590, 'n') +
            "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  text += std::string("</KX4ServerTable>\n") + kEnd;

  enum Setup { OTHER_WRITES, OTHER_READS, QUERY_ONLY, PAGES_FULL, SHORT_KEY, CALLER_TX };
  struct {
    const char *what;
    Setup setup;
    const char *reason;
  } cases[] = {
      {"another connection writes: the BEGIN is busy past the wait", OTHER_WRITES, "busy"},
      {"another connection reads: the commit is busy past the wait", OTHER_READS, "busy"},
      {"the database is read-only", QUERY_ONLY, "read-only"},
      {"the database is full", PAGES_FULL, "full"},
      {"a password cannot be enciphered", SHORT_KEY, "cannot be written"},
      {"the caller's transaction is open: neither joined nor ended", CALLER_TX, "already open"},
  };
  int saved_sleep = rowdb_busy_sleep_ms;
  rowdb_busy_sleep_ms = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rowdb_close(&b_);
    unlink("b.db");
    open_b();
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open("b.db", &other), SQLITE_OK);
    std::string pages;
    switch (c.setup) {
      case OTHER_WRITES:
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        break;
      case OTHER_READS:
        ASSERT_EQ(
            sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM PARAM", nullptr, nullptr, nullptr),
            SQLITE_OK);
        break;
      case QUERY_ONLY:
        ASSERT_EQ(rowdb_exec(&b_, "PRAGMA query_only = 1", nullptr, nullptr), 0);
        break;
      case PAGES_FULL:
        ASSERT_EQ(sqlite3_exec(
                      b_.db, "PRAGMA page_count",
                      [](void *arg, int, char **v, char **) {
                        *static_cast<std::string *>(arg) = v[0];
                        return 0;
                      },
                      &pages, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(rowdb_exec(&b_, ("PRAGMA max_page_count = " + pages).c_str(), nullptr, nullptr),
                  0);
        break;
      case SHORT_KEY:
        setenv("ORVO_PWD_KEY", "short", 1);
        break;
      case CALLER_TX:
        ASSERT_EQ(
            rowdb_exec(&b_, "BEGIN; INSERT INTO PARAM (name) VALUES ('caller')", nullptr, nullptr),
            0);
        break;
    }
    rowdb_clear_error();
    time_t start = time(nullptr);
    EXPECT_EQ(import_text(text), 1);
    EXPECT_LT(time(nullptr) - start, 5);
    unsetenv("ORVO_PWD_KEY");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    rowdb_exec(&b_, "PRAGMA query_only = 0", nullptr, nullptr);
    if (c.setup == CALLER_TX) {
      EXPECT_EQ(rowdb_in_transaction(&b_), 1);
      EXPECT_EQ(count_rows(&b_, "PARAM"), 1);
      rowdb_exec(&b_, "ROLLBACK", nullptr, nullptr);
    }
    EXPECT_EQ(rowdb_in_transaction(&b_), 0);
    EXPECT_EQ(count_rows(&b_, "PARAM"), 0);
    EXPECT_NE(std::string(rowdb_last_error()).find(c.reason), std::string::npos)
        << rowdb_last_error();
  }
  rowdb_busy_sleep_ms = saved_sleep;
}

/* The counters of AUTOINCREMENT tables come back from the file's sqlite_sequence element, so
** the ids of deleted rows are never issued again.  Only integer values count, a counter is
** never below the largest id present, and one above 2147483647 gives way to the largest id. */
TEST_F(XmlTest, ImportRestoresTheAutoincrementCounters) {
  auto sequences = [](rowdb_handle *h) {
    std::string out;
    sqlite3_exec(
        h->db,
        "SELECT group_concat(name || '=' || seq, ' ') FROM "
        "(SELECT name, seq FROM sqlite_sequence ORDER BY name)",
        [](void *arg, int, char **v, char **) {
          *static_cast<std::string *>(arg) = v[0] ? v[0] : "";
          return 0;
        },
        &out, nullptr);
    return out;
  };
  open_a();
  for (int id : {1, 2, 3}) {
    auto p = new_row(xl_param, id);
    set_text(xl_param, p, "name", "p" + std::to_string(id));
    ASSERT_EQ(rowdb_insert(&a_, "PARAM", p.data(), nullptr), 0);
  }
  for (int id : {10, 50}) {
    auto r = new_row(xl_alarm_call, id);
    ASSERT_EQ(rowdb_insert(&a_, "ALARM_CALL", r.data(), nullptr), 0);
  }
  ASSERT_EQ(rowdb_exec(&a_, "DELETE FROM PARAM WHERE id=3; DELETE FROM ALARM_CALL WHERE id=50",
                       nullptr, nullptr),
            0);
  ASSERT_EQ(rowdb_xml_export(&a_, "out.xml", 1), 0);
  open_b();
  ASSERT_EQ(rowdb_xml_import(&b_, "out.xml", 0), 0);
  EXPECT_EQ(sequences(&b_), "ALARM_CALL=50 PARAM=3");
  auto r = new_row(xl_alarm_call, 0);
  int id = 0;
  ASSERT_EQ(rowdb_insert(&b_, "ALARM_CALL", r.data(), &id), 0);
  EXPECT_EQ(id, 51);

  /* A file of another hand: the element comes first, odd values, unknown names. */
  auto seq_row = [](const std::string &name, const std::string &seq) {
    return "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">" + name +
           "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"seq\">" + seq +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  std::string text = std::string(kHead) + "<KX4ServerTable name=\"sqlite_sequence\">\n" +
                     seq_row("ALARM_CALL", "7") + seq_row("FS_STORAGE", "99999999999") +
                     seq_row("LINES_CFG", "1.5") + seq_row("REPORT", "abc") +
                     seq_row("LINE_CFG", "") + seq_row("PARAM", "12") + seq_row("PARAM", "9") +
                     seq_row("NOPE", "5") + seq_row("PARAM&apos; OR 1=1", "5") +
                     "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"seq\">8</KX4ServerColumn>\n"
                     "\t</KX4ServerRow>\n</KX4ServerTable>\n"
                     "<KX4ServerTable name=\"ALARM_CALL\">\n\t<KX4ServerRow>\n"
                     "\t\t<KX4ServerColumn name=\"id\">40</KX4ServerColumn>\n"
                     "\t</KX4ServerRow>\n</KX4ServerTable>\n" +
                     kEnd;
  rowdb_close(&b_);
  unlink("b.db");
  ASSERT_EQ(import_text(text), 0);
  EXPECT_EQ(sequences(&b_), "ALARM_CALL=40 FS_STORAGE=0 PARAM=12");
}

/* The one enciphered password of a file that cannot be deciphered with the current key stops
** the import: nothing of the file is kept, and the reason names the key's setting (never the
** key).  The all-zero form of the empty password reads under any key, and digits of other
** shapes read as the cipher reads them.  Small files, and one large enough to be read on the
** helper thread. */
TEST_F(XmlTest, ImportRefusesPasswordsItCannotDecipher) {
  auto file = [](const std::string &password, bool big) {
    std::string text = big ? std::string(5 << 20, 'p') + "\n" : std::string();
    text += std::string(kHead) +
            "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
            "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n\t</KX4ServerRow>\n"
            "</KX4ServerTable>\n<KX4ServerTable name=\"LINE_CFG\">\n";
    for (int i = 0; i < (big ? 200 : 2); i++) {
      text += "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"password\">" +
              (i == 1 ? password : "PWD:" + std::string(512, '0')) +
              "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
    }
    return text + "</KX4ServerTable>\n</KX4ServerDatabase>\n";
  };
  const char kKey1[] = "First-key-of-the-server";
  const char kKey2[] = "Second-key-of-the-shell";
  setenv("ORVO_PWD_KEY", kKey1, 1);
  char hex[ROWDB_PWD_HEX_MAX + 1];
  int size = (int)sizeof(hex);
  ASSERT_EQ(rowdb_pwd_encrypt("secret", hex, &size), 0);
  const std::string under_key1 = std::string("PWD:") + hex;

  struct Case {
    const char *what;
    const char *key;
    std::string password;
    int rc;
  } cases[] = {
      {"the key that wrote it", kKey1, under_key1, 0},
      {"another key", kKey2, under_key1, 1},
      {"a key shorter than 8 bytes", "k3y#!", under_key1, 1},
      {"not hex: zero bytes, as the cipher reads them", kKey1, "PWD:" + std::string(16, 'Z'), 0},
      {"odd digit count: the last digit ignored", kKey1, under_key1 + "0", 0},
      {"no digits: the empty password", kKey1, "PWD:", 0},
      {"the all-zero form under another key", kKey2, "PWD:" + std::string(512, '0'), 0},
  };
  for (const Case &c : cases) {
    for (int big = 0; big <= 1; big++) {
      SCOPED_TRACE(std::string(c.what) + (big ? " (big)" : ""));
      rowdb_close(&b_);
      unlink("b.db");
      open_b();
      setenv("ORVO_PWD_KEY", c.key, 1);
      rowdb_clear_error();
      EXPECT_EQ(import_text(file(c.password, big)), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(count_rows(&b_, "PARAM"), 1);
        EXPECT_EQ(count_rows(&b_, "LINE_CFG"), big ? 200 : 2);
        continue;
      }
      EXPECT_EQ(count_rows(&b_, "PARAM"), 0);
      EXPECT_EQ(count_rows(&b_, "LINE_CFG"), 0);
      EXPECT_NE(sqlite3_get_autocommit(b_.db), 0);
      const std::string why = rowdb_last_error();
      EXPECT_NE(why.find("ORVO_PWD_KEY"), std::string::npos) << why;
      EXPECT_EQ(why.find(c.key), std::string::npos) << why;
    }
  }
}

/* ---- database file copy ---- */

TEST_F(XmlTest, CopyDatabaseReplacesContentInPlace) {
  sqlite3 *s = nullptr;
  ASSERT_EQ(sqlite3_open("src.db", &s), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(s, "CREATE TABLE t(x); INSERT INTO t VALUES ('new')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(s);
  sqlite3 *d = nullptr;
  ASSERT_EQ(sqlite3_open("dst.db", &d), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(d,
                         "CREATE TABLE t(x); INSERT INTO t VALUES ('old'); "
                         "CREATE TABLE gone(y)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(chmod("dst.db", 0640), 0);
  struct stat before;
  ASSERT_EQ(stat("dst.db", &before), 0);

  auto read_x = [](sqlite3 *db) {
    std::string v;
    sqlite3_exec(
        db, "SELECT x FROM t",
        [](void *arg, int, char **vals, char **) {
          *(std::string *)arg = vals[0] ? vals[0] : "";
          return 0;
        },
        &v, nullptr);
    return v;
  };
  EXPECT_EQ(read_x(d), "old"); /* the "server" keeps this connection open */

  ASSERT_EQ(rowdb_copy_database("src.db", "dst.db"), 0);
  struct stat after;
  ASSERT_EQ(stat("dst.db", &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(read_x(d), "new");
  int n = -1;
  sqlite3_exec(
      d, "SELECT count(*) FROM sqlite_master WHERE name='gone'",
      [](void *arg, int, char **vals, char **) {
        *(int *)arg = atoi(vals[0]);
        return 0;
      },
      &n, nullptr);
  EXPECT_EQ(n, 0);

  /* A missing source fails and creates nothing; the destination stays as it was. */
  EXPECT_EQ(rowdb_copy_database("missing.db", "dst.db"), 1);
  EXPECT_NE(access("missing.db", F_OK), 0);
  EXPECT_EQ(read_x(d), "new");
  EXPECT_EQ(rowdb_copy_database("missing.db", "fresh.db"), 1);
  EXPECT_NE(access("missing.db", F_OK), 0);

  /* A source that is no database leaves the destination whole. */
  write_file("junk.db", std::string(4096, 'j'));
  EXPECT_EQ(rowdb_copy_database("junk.db", "dst.db"), 1);
  EXPECT_EQ(read_x(d), "new");

  /* A copy into a new file. */
  ASSERT_EQ(rowdb_copy_database("dst.db", "copy.db"), 0);
  sqlite3 *c = nullptr;
  ASSERT_EQ(sqlite3_open_v2("copy.db", &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  EXPECT_EQ(read_x(c), "new");
  sqlite3_close(c);

  /* A writer holding the destination locked: the copy waits for it, then goes through. */
  ASSERT_EQ(
      sqlite3_exec(d, "BEGIN IMMEDIATE; INSERT INTO t VALUES ('mid')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The commit waits out the copy's own reads of the destination: without a busy handler it
  // could fail at such a moment, and the copy would then wait for a transaction left open.
  sqlite3_busy_timeout(d, 60 * 1000);
  int committed = -1;
  std::thread writer([d, &committed] {
    usleep(400 * 1000);
    committed = sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(rowdb_copy_database("src.db", "dst.db"), 0);
  writer.join();
  EXPECT_EQ(committed, SQLITE_OK);
  EXPECT_EQ(read_x(d), "new");
  sqlite3_close(d);
}

// SQLite copies into a database in WAL mode only pages of the destination's size: a copy of
// pages of another size says so, not that the database is read-only.  A database to be copied
// in is built with the destination's page size, read as SQLite reads it (0 for a file that is no
// database, whose header gives none).
TEST_F(XmlTest, PageSizesOfACopyIntoAWalDatabase) {
  for (const char *name : {"wal1024.db", "src4096.db", "src1024.db"}) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(name, &db), SQLITE_OK);
    std::string sql = std::string("PRAGMA page_size=") + (strstr(name, "1024") ? "1024" : "4096") +
                      "; CREATE TABLE t(x); INSERT INTO t VALUES ('" + name + "');" +
                      (strncmp(name, "wal", 3) == 0 ? "PRAGMA journal_mode=WAL" : "");
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << name;
    sqlite3_close(db);
  }
  write_file("junk.db", std::string(4096, 'j'));
  EXPECT_EQ(rowdb_page_size("wal1024.db"), 1024);
  EXPECT_EQ(rowdb_page_size("src4096.db"), 4096);
  EXPECT_EQ(rowdb_page_size("junk.db"), 0);
  EXPECT_EQ(rowdb_page_size("missing.db"), 0);
  EXPECT_NE(access("missing.db", F_OK), 0);

  rowdb_clear_error();
  EXPECT_EQ(rowdb_copy_database_checked("src4096.db", "wal1024.db", nullptr), ROWDB_COPY_FAILED);
  EXPECT_STREQ(rowdb_last_error(),
               "wal1024.db cannot be written: it is in WAL mode with pages of 1024 bytes, and "
               "SQLite copies into it no pages of another size (4096 bytes)");
  EXPECT_EQ(rowdb_copy_database_checked("src1024.db", "wal1024.db", nullptr), ROWDB_COPY_OK);
  sqlite3 *wal = nullptr;
  ASSERT_EQ(sqlite3_open("wal1024.db", &wal), SQLITE_OK);
  std::string x;
  sqlite3_exec(
      wal, "SELECT x FROM t",
      [](void *arg, int, char **vals, char **) {
        *(std::string *)arg = vals[0] ? vals[0] : "";
        return 0;
      },
      &x, nullptr);
  sqlite3_close(wal);
  EXPECT_EQ(x, "src1024.db");
  EXPECT_EQ(rowdb_page_size("wal1024.db"), 1024);
}

/* ---- snapshots and checked copies ---- */

/* A connection of its own on a file, for the other side of a test. */
struct Db {
  sqlite3 *db = nullptr;
  explicit Db(const char *path) { sqlite3_open(path, &db); }
  ~Db() { sqlite3_close(db); }
  int exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  std::string one(const char *sql) {
    std::string v = "<none>";
    sqlite3_exec(
        db, sql,
        [](void *arg, int, char **vals, char **) {
          *(std::string *)arg = vals[0] ? vals[0] : "NULL";
          return 0;
        },
        &v, nullptr);
    return v;
  }
};

/* The file change counter in a database file's header, read as a byte string. */
uint32_t header_counter(const char *path) {
  std::string h = read_file(path);
  if (h.size() < 28) return 0;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(h.data()) + 24;
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

/* The writer of the hook test: a commit tried while the checked copy holds its lock. */
sqlite3 *g_late_writer = nullptr;
int g_late_write_rc = -1;
void try_late_write() {
  g_late_write_rc = sqlite3_exec(g_late_writer, "UPDATE t SET x='late'", nullptr, nullptr, nullptr);
}

TEST_F(XmlTest, CheckedCopyNeverOverwritesACommitMadeAfterTheSnapshot) {
  {
    Db live("live.db");
    ASSERT_EQ(live.exec("CREATE TABLE t(x); INSERT INTO t VALUES ('old')"), SQLITE_OK);
  }
  uint32_t counter = 0;
  ASSERT_EQ(rowdb_snapshot_database("live.db", "snap.db", &counter), 0);
  EXPECT_EQ(counter, header_counter("live.db"));
  Db snap("snap.db");
  EXPECT_EQ(snap.one("SELECT x FROM t"), "old");
  ASSERT_EQ(snap.exec("UPDATE t SET x='new'"), SQLITE_OK);

  // Another connection commits after the snapshot: the copy is abandoned, its commit stays.
  Db live("live.db");
  ASSERT_EQ(live.exec("UPDATE t SET x='written meanwhile'"), SQLITE_OK);
  EXPECT_EQ(rowdb_copy_database_checked("snap.db", "live.db", &counter), ROWDB_COPY_CHANGED);
  EXPECT_NE(std::string(rowdb_last_error()).find("changed"), std::string::npos);
  EXPECT_EQ(live.one("SELECT x FROM t"), "written meanwhile");

  // Against the commit it names, the copy goes through, and from its comparison on no other
  // connection can commit.
  counter = header_counter("live.db");
  g_late_writer = live.db;
  rowdb_test_copy_hook = try_late_write;
  int rc = rowdb_copy_database_checked("snap.db", "live.db", &counter);
  rowdb_test_copy_hook = nullptr;
  EXPECT_EQ(rc, ROWDB_COPY_OK);
  EXPECT_EQ(g_late_write_rc, SQLITE_BUSY);
  EXPECT_EQ(live.one("SELECT x FROM t"), "new");
  EXPECT_NE(header_counter("live.db"), counter);

  // A source without a table cannot be checked: refused, nothing written.
  { Db empty("empty.db"); }
  EXPECT_EQ(rowdb_copy_database_checked("empty.db", "live.db", &counter), ROWDB_COPY_FAILED);
  EXPECT_EQ(live.one("SELECT x FROM t"), "new");
}

TEST_F(XmlTest, WatchedCopyNeverOverwritesACommitMadeAfterTheSnapshotInWalMode) {
  {
    Db live("live.db");
    ASSERT_EQ(live.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES ('old')"),
              SQLITE_OK);
  }
  // A server's connection that stays open, so that its commits stay in the log.
  Db live("live.db");
  uint32_t counter = 0;
  ASSERT_EQ(rowdb_snapshot_database("live.db", "snap.db", &counter), 0);
  RowdbWatchedFile watch;
  ASSERT_EQ(watch.snapshot("live.db", "watched.db"), 0);
  {
    Db snap("watched.db");
    EXPECT_EQ(snap.one("SELECT x FROM t"), "old");
    ASSERT_EQ(snap.exec("PRAGMA journal_mode=DELETE; UPDATE t SET x='new'"), SQLITE_OK);
  }
  ASSERT_EQ(live.exec("UPDATE t SET x='written meanwhile'"), SQLITE_OK);
  EXPECT_EQ(counter, header_counter("live.db"));  // the counter cannot tell
  EXPECT_EQ(rowdb_copy_database_checked("watched.db", "live.db", &counter), ROWDB_COPY_CHANGED);
  EXPECT_EQ(watch.copy_over("watched.db"), ROWDB_COPY_CHANGED);
  EXPECT_NE(std::string(rowdb_last_error()).find("changed"), std::string::npos);
  EXPECT_EQ(live.one("SELECT x FROM t"), "written meanwhile");

  // Without a commit in between the copy goes through, and the open connection sees it.
  ASSERT_EQ(watch.snapshot("live.db", "again.db"), 0);
  EXPECT_EQ(watch.copy_over("watched.db"), ROWDB_COPY_OK) << rowdb_last_error();
  EXPECT_EQ(live.one("SELECT x FROM t"), "new");
  EXPECT_EQ(watch.copy_over("watched.db"), ROWDB_COPY_FAILED);  // one copy per snapshot
}

TEST_F(XmlTest, CheckedCopyTellsADestinationThatIsNoDatabase) {
  {
    Db src("src.db");
    ASSERT_EQ(src.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"), SQLITE_OK);
  }
  std::string damaged = read_file("src.db");
  damaged.replace(0, 16, "not SQLite here!");
  struct Case {
    const char *what;
    std::string content;
  } cases[] = {{"garbage", std::string(8192, 'g')}, {"damaged header", damaged}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file("dst.db", c.content);
    EXPECT_EQ(rowdb_copy_database_checked("src.db", "dst.db", nullptr), ROWDB_COPY_UNUSABLE);
    EXPECT_NE(std::string(rowdb_last_error()).find("damaged"), std::string::npos);
    EXPECT_EQ(read_file("dst.db"), c.content);
    rowdb_handle h;
    memset(&h, 0, sizeof h);
    rowdb_clear_error();
    EXPECT_EQ(rowdb_open_file(&h, "dst.db", &xl_description, ROWDB_OPEN_FILE), 1);
    EXPECT_EQ(std::string(rowdb_last_error()),
              "dst.db cannot be opened: the database file is damaged");
  }
  uint32_t counter = 0;
  EXPECT_EQ(rowdb_snapshot_database("dst.db", "snap.db", &counter), 1);
  EXPECT_EQ(rowdb_snapshot_database("missing.db", "snap2.db", &counter), 1);
  EXPECT_NE(access("missing.db", F_OK), 0);
}

/* ---- counters beyond the ids' 32 bits ---- */

/* Row ids are 32-bit: a counter that the file would set above 2147483647 gives way to the
** largest id of its table, so the next id assigned is the one after it.  Up to the bound the
** counter is restored as it was. */
TEST_F(XmlTest, ImportReplacesACounterBeyondTheIdsByTheLargestId) {
  auto seq_row = [](const std::string &name, const std::string &seq) {
    return "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">" + name +
           "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"seq\">" + seq +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  auto id_rows = [](const char *table, std::vector<int> ids) {
    std::string out = std::string("<KX4ServerTable name=\"") + table + "\">\n";
    for (int id : ids)
      out += "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">" + std::to_string(id) +
             "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
    return out + "</KX4ServerTable>\n";
  };
  struct Case {
    std::string seq;
    int64_t counter; /* of ALARM_CALL, whose largest id is 40 */
  } cases[] = {
      {"99999999999", 40},
      {"2147483648", 40},
      {"9223372036854775807", 40},
      {std::string(30, '9'), 40},
      {"2147483647", 2147483647},
      {"2147483646", 2147483646},
      {"41", 41},
      {"12", 40},
  };
  for (const Case &c : cases) {
    const std::string &seq = c.seq;
    SCOPED_TRACE(seq);
    const std::string text = std::string(kHead) + "<KX4ServerTable name=\"sqlite_sequence\">\n" +
                             seq_row("ALARM_CALL", seq) + seq_row("PARAM", "99999999999") +
                             "</KX4ServerTable>\n" + id_rows("ALARM_CALL", {7, 40, 3}) + kEnd;
    rowdb_close(&b_);
    unlink("b.db");
    ASSERT_EQ(import_text(text), 0) << rowdb_last_error();
    std::string got;
    sqlite3_exec(
        b_.db, "SELECT group_concat(name || '=' || seq, ' ') FROM sqlite_sequence",
        [](void *arg, int, char **v, char **) {
          *static_cast<std::string *>(arg) = v[0] ? v[0] : "";
          return 0;
        },
        &got, nullptr);
    EXPECT_NE(got.find("ALARM_CALL=" + std::to_string(c.counter)), std::string::npos) << got;
    EXPECT_NE(got.find("PARAM=0"), std::string::npos) << got << ": a table without rows";
    if (c.counter == 40) {
      auto r = new_row(xl_alarm_call, 0);
      int id = 0;
      ASSERT_EQ(rowdb_insert(&b_, "ALARM_CALL", r.data(), &id), 0);
      EXPECT_EQ(id, 41);
    }
  }
}

/* The start of the PARAM and ALARM_CALL elements of a file, and the end of any. */
const char kParamTable[] = "<KX4ServerTable name=\"PARAM\">\n";
const char kCallTable[] = "<KX4ServerTable name=\"ALARM_CALL\">\n";
const char kTableEnd[] = "</KX4ServerTable>\n";

/* A PARAM row of the file with `name`, and the id `id` (none when NULL). */
std::string param_row(const char *id, const char *name) {
  std::string out = "\t<KX4ServerRow>\n";
  if (id) out += std::string("\t\t<KX4ServerColumn name=\"id\">") + id + "</KX4ServerColumn>\n";
  return out + "\t\t<KX4ServerColumn name=\"name\">" + name + "</KX4ServerColumn>\n" +
         "\t</KX4ServerRow>\n";
}

/* `text`, the start of a file, with rows of another table after it: enough for the import to
** read the file on its helper thread. */
std::string with_rows_for_the_helper_thread(std::string text) {
  text += "<KX4ServerTable name=\"FS_STORAGE\">\n";
  for (int id = 1; text.size() < (5u << 20); id++)
    text += "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">" + std::to_string(id) +
            "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  return text + kTableEnd;
}

/* The first value of the first row of `sql` on `h`, as text ("" when none). */
std::string value_of(rowdb_handle *h, const std::string &sql) {
  std::string out;
  sqlite3_exec(
      h->db, sql.c_str(),
      [](void *arg, int, char **v, char **) {
        *static_cast<std::string *>(arg) = v[0] ? v[0] : "";
        return 0;
      },
      &out, nullptr);
  return out;
}

/* A row without id never takes an id that a row of the same table in the file holds, in any
** element of the table: rows without id get theirs after every row of the file, in file order,
** above the file's counter of their table.  Of rows with the same id the first stays. */
TEST_F(XmlTest, ARowWithoutIdTakesNoIdOfAnotherRowOfTheFile) {
  auto call = [](const char *id, const char *note) {
    return std::string("\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">") + id +
           "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"note\">" + note +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  const std::string params = kParamTable, calls = kCallTable, end = kTableEnd;
  struct Case {
    const char *what;
    std::string body;
    const char *params, *calls, *counters;
  } cases[] = {
      {"before the rows with ids",
       params + param_row("0", "zero") + param_row("1", "one") + param_row("2", "two") + end,
       "1=one 2=two 3=zero", "", "PARAM=3"},
      {"in two elements of the table, ids missing or 0",
       params + param_row(nullptr, "a") + param_row("5", "b") + end + calls + call("0", "c0") +
           end + params + param_row("3", "c") + param_row("0", "d") + end,
       "3=c 5=b 6=a 7=d", "1=c0", "ALARM_CALL=1 PARAM=7"},
      {"the first of the same ids stays",
       params + param_row("1", "x") + param_row("0", "y") + param_row("1", "z") + end, "1=x 2=y",
       "", "PARAM=2"},
      {"beside a row refused for its unique name",
       params + param_row("0", "same") + param_row("4", "same") + param_row("0", "other") + end,
       "4=same 5=other", "", "PARAM=5"},
      {"tables side by side",
       calls + call("0", "n0") + call("4", "n4") + end + params + param_row("0", "p") + end, "1=p",
       "4=n4 5=n0", "ALARM_CALL=5 PARAM=1"},
      {"above the file's counter",
       "<KX4ServerTable name=\"sqlite_sequence\">\n\t<KX4ServerRow>\n"
       "\t\t<KX4ServerColumn name=\"name\">PARAM</KX4ServerColumn>\n"
       "\t\t<KX4ServerColumn name=\"seq\">10</KX4ServerColumn>\n\t</KX4ServerRow>\n" +
           end + params + param_row("0", "a") + param_row("2", "b") + end,
       "2=b 11=a", "", "PARAM=11"},
  };
  for (const Case &c : cases) {
    for (int thread = 0; thread <= 1; thread++) {
      SCOPED_TRACE(std::string(c.what) + (thread ? ", on the helper thread" : ""));
      std::string text = std::string(kHead) + c.body;
      if (thread) text = with_rows_for_the_helper_thread(text);
      rowdb_close(&b_);
      unlink("b.db");
      ASSERT_EQ(import_text(text + kEnd), 0) << rowdb_last_error();
      EXPECT_EQ(value_of(&b_,
                         "SELECT group_concat(id || '=' || name, ' ') FROM "
                         "(SELECT id, name FROM PARAM ORDER BY id)"),
                c.params);
      EXPECT_EQ(value_of(&b_,
                         "SELECT group_concat(id || '=' || note, ' ') FROM "
                         "(SELECT id, note FROM ALARM_CALL ORDER BY id)"),
                c.calls);
      EXPECT_EQ(value_of(&b_,
                         "SELECT group_concat(name || '=' || seq, ' ') FROM (SELECT name, seq FROM "
                         "sqlite_sequence WHERE name <> 'FS_STORAGE' ORDER BY name)"),
                c.counters);
      /* Nothing of the import's own is left on the connection. */
      EXPECT_EQ(value_of(&b_, "SELECT count(*) FROM sqlite_temp_master"), "0");
    }
  }
  /* A file cut short after rows without id keeps nothing, and leaves nothing behind either. */
  rowdb_close(&b_);
  unlink("b.db");
  EXPECT_EQ(import_text(std::string(kHead) + params + param_row("0", "a") + param_row("1", "b")),
            1);
  EXPECT_EQ(count_rows(&b_, "PARAM"), 0);
  EXPECT_EQ(value_of(&b_, "SELECT count(*) FROM sqlite_temp_master"), "0");
  ASSERT_EQ(import_text(std::string(kHead) + params + param_row("0", "c") + end + kEnd), 0);
  EXPECT_EQ(value_of(&b_, "SELECT group_concat(id || '=' || name) FROM PARAM"), "1=c");
}

/* A row without id gets one that fits the row buffer, as rowdb_insert's rows do: in a table
** whose ids reached 2147483647 the lowest free one, or, with AUTOINCREMENT, none (the import
** stops, and keeps nothing). */
TEST_F(XmlTest, ImportGivesARowWithoutIdNoIdPastTheRowBuffersBound) {
  static const rowdb_table plain = {
      "PLAIN", 12, {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY}, {"x", ROWDB_INT, 8, 4, 0}}};
  static const rowdb_description desc = {"bound", {&plain, &xl_alarm_call, nullptr}};
  auto rows = [](const char *table, std::vector<const char *> ids) {
    std::string out = std::string("<KX4ServerTable name=\"") + table + "\">\n";
    for (const char *id : ids) {
      out += "\t<KX4ServerRow>\n";
      if (id[0])
        out += std::string("\t\t<KX4ServerColumn name=\"id\">") + id + "</KX4ServerColumn>\n";
      out += "\t</KX4ServerRow>\n";
    }
    return out + "</KX4ServerTable>\n";
  };
  struct Case {
    std::string body;
    int result;
    const char *plain_ids; /* after the import */
  } cases[] = {
      {rows("PLAIN", {"2147483647", "", "2", ""}), 0, "1 2 3 2147483647"},
      {rows("PLAIN", {"5", ""}), 0, "5 6"},
      {rows("PLAIN", {"1", ""}) + rows("ALARM_CALL", {"2147483647", ""}), 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    unlink("bound.db");
    unlink("bound.xml");
    write_file("bound.xml", std::string(kHead) + c.body + kEnd);
    rowdb_handle h;
    memset(&h, 0, sizeof h);
    ASSERT_EQ(rowdb_open_file(&h, "bound.db", &desc, ROWDB_OPEN_FILE), 0);
    rowdb_clear_error();
    EXPECT_EQ(rowdb_xml_import(&h, "bound.xml", 0), c.result);
    if (c.result != 0) {
      EXPECT_EQ(std::string(rowdb_last_error()),
                "The import stopped: No row can be added to ALARM_CALL: its ids have reached "
                "2147483647");
    }
    std::string ids;
    sqlite3_exec(
        h.db, "SELECT group_concat(id, ' ') FROM (SELECT id FROM PLAIN ORDER BY id)",
        [](void *arg, int, char **v, char **) {
          *static_cast<std::string *>(arg) = v[0] ? v[0] : "";
          return 0;
        },
        &ids, nullptr);
    EXPECT_EQ(ids, c.plain_ids);
    rowdb_close(&h);
  }
}

/* A row without id gets an id above the larger of the file's counter of its table and the
** table's largest id, wherever the counters' element stands in the file: the counter says that
** every id up to it was given, and AUTOINCREMENT never gives one twice.  Where the rows without
** id of a table do not all fit below 2147483648 above the counter, they get theirs above the
** largest id, as without a counter.  The counter ends at least at the largest id. */
TEST_F(XmlTest, ARowWithoutIdGetsAnIdAboveTheFilesCounter) {
  static const rowdb_description desc = {"company", {&cfgdb_table_company, nullptr}};
  auto company = [](const char *id, const char *name) {
    std::string out = "\t<KX4ServerRow>\n";
    if (id) out += std::string("\t\t<KX4ServerColumn name=\"id\">") + id + "</KX4ServerColumn>\n";
    return out + "\t\t<KX4ServerColumn name=\"name\">" + name + "</KX4ServerColumn>\n" +
           "\t</KX4ServerRow>\n";
  };
  const std::string one_without = "<KX4ServerTable name=\"COMPANY\">\n" + company("1", "one") +
                                  company(nullptr, "none") + company("2", "two") +
                                  "</KX4ServerTable>\n";
  const std::string two_without = "<KX4ServerTable name=\"COMPANY\">\n" + company("1", "one") +
                                  company(nullptr, "x") + company("2", "two") + company("0", "y") +
                                  "</KX4ServerTable>\n";
  struct Case {
    const std::string &rows;
    const char *seq;
    const char *ids, *counter; /* after the import */
  } cases[] = {
      {one_without, "100", "1=one 2=two 101=none", "101"},
      {one_without, "1", "1=one 2=two 3=none", "3"},
      {one_without, "2147483646", "1=one 2=two 2147483647=none", "2147483647"},
      {one_without, "2147483647", "1=one 2=two 3=none", "2147483647"},
      {one_without, "99999999999", "1=one 2=two 3=none", "3"},
      {two_without, "100", "1=one 2=two 101=x 102=y", "102"},
      {two_without, "2147483645", "1=one 2=two 2147483646=x 2147483647=y", "2147483647"},
      {two_without, "2147483646", "1=one 2=two 3=x 4=y", "2147483646"},
  };
  for (const Case &c : cases) {
    const std::string counters = std::string("<KX4ServerTable name=\"sqlite_sequence\">\n") +
                                 "\t<KX4ServerRow>\n"
                                 "\t\t<KX4ServerColumn name=\"name\">COMPANY</KX4ServerColumn>\n"
                                 "\t\t<KX4ServerColumn name=\"seq\">" +
                                 c.seq + "</KX4ServerColumn>\n\t</KX4ServerRow>\n" +
                                 "</KX4ServerTable>\n";
    for (int counters_first = 0; counters_first <= 1; counters_first++) {
      SCOPED_TRACE(c.rows + "counter " + c.seq + (counters_first ? ", its element first" : ""));
      unlink("company.db");
      write_file(
          "company.xml",
          std::string(kHead) + (counters_first ? counters + c.rows : c.rows + counters) + kEnd);
      rowdb_handle h;
      memset(&h, 0, sizeof h);
      ASSERT_EQ(rowdb_open_file(&h, "company.db", &desc, ROWDB_OPEN_FILE), 0);
      EXPECT_EQ(rowdb_xml_import(&h, "company.xml", 0), 0) << rowdb_last_error();
      EXPECT_EQ(value_of(&h,
                         "SELECT group_concat(id || '=' || name, ' ') FROM "
                         "(SELECT id, name FROM COMPANY ORDER BY id)"),
                c.ids);
      EXPECT_EQ(value_of(&h, "SELECT seq FROM sqlite_sequence WHERE name='COMPANY'"), c.counter);
      rowdb_close(&h);
    }
  }
}

/* Every row of the file that the database refuses for its own values is left out, its values
** lost, and counted by table in the import's summary, in the order refused: a duplicate of a
** UNIQUE value, a duplicate explicit id (the first row stays), a row without id refused once
** it is given its id.  Rows that the import passes over by design are not counted: those of a
** table the description lacks, of the counters' element, and a row without its end line.  A
** failed import tells nothing. */
TEST_F(XmlTest, ImportCountsTheRowsTheDatabaseRefusedByTable) {
  auto call = [](const char *id) {
    return std::string("\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">") + id +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  const std::string params = kParamTable, calls = kCallTable, end = kTableEnd;
  struct Case {
    const char *what;
    std::string body;
    const char *left_out; /* table=count, in the order refused */
    const char *params;   /* what PARAM holds after */
  } cases[] = {
      {"a unique name given twice", params + param_row("1", "same") + param_row("2", "same") + end,
       "PARAM=1", "1=same"},
      {"an explicit id given twice", params + param_row("1", "a") + param_row("1", "b") + end,
       "PARAM=1", "1=a"},
      {"rows without id, refused at the end",
       params + param_row(nullptr, "same") + param_row("0", "other") + param_row("4", "same") +
           param_row("5", "x") + param_row(nullptr, "x") + end + calls + call("1") + call("1") +
           end,
       "ALARM_CALL=1 PARAM=2", "4=same 5=x 6=other"},
      {"tables of the description only",
       "<KX4ServerTable name=\"NOPE\">\n" + param_row("1", "a") + param_row("1", "a") + end +
           "<KX4ServerTable name=\"sqlite_sequence\">\n" +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">PARAM</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n"
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"name\">PARAM</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n" +
           end + params +
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n" +
           param_row("1", "b") + end,
       "", "1=b"},
  };
  auto left_out = [](const RowdbXmlImportSummary &s) {
    std::string out;
    for (const auto &t : s.rows_left_out)
      out += (out.empty() ? "" : " ") + t.first + "=" + std::to_string(t.second);
    return out;
  };
  for (const Case &c : cases) {
    for (int thread = 0; thread <= 1; thread++) {
      SCOPED_TRACE(std::string(c.what) + (thread ? ", on the helper thread" : ""));
      std::string text = std::string(kHead) + c.body;
      if (thread) text = with_rows_for_the_helper_thread(text);
      write_file("in.xml", text + kEnd);
      rowdb_close(&b_);
      unlink("b.db");
      open_b();
      RowdbXmlImportSummary summary;
      ASSERT_EQ(rowdb_xml_import_summarized(&b_, "in.xml", 0, &summary), 0) << rowdb_last_error();
      EXPECT_EQ(left_out(summary), c.left_out);
      EXPECT_EQ(value_of(&b_,
                         "SELECT group_concat(id || '=' || name, ' ') FROM "
                         "(SELECT id, name FROM PARAM ORDER BY id)"),
                c.params);
    }
  }
  /* A file cut short after refused rows keeps nothing, and tells nothing either. */
  write_file("in.xml",
             std::string(kHead) + params + param_row("1", "a") + param_row("1", "b") + end);
  rowdb_close(&b_);
  unlink("b.db");
  open_b();
  RowdbXmlImportSummary summary;
  EXPECT_EQ(rowdb_xml_import_summarized(&b_, "in.xml", 0, &summary), 1);
  EXPECT_EQ(left_out(summary), "");
  EXPECT_EQ(count_rows(&b_, "PARAM"), 0);
}

/* ---- ids beyond 32 bits ---- */

/* Row ids are 32-bit.  An id that does not fit, read on its digits, would be stored as another
** one (the conversion saturates), where two such rows collide and the second is lost: the file
** is refused whole, as a damaged one is, and the reason names the table and the id as the file
** gives it.  Ids that fit import as before, whatever the text around their digits. */
TEST_F(XmlEqTest, ImportRefusesAFileHoldingAnIdBeyond32Bits) {
  auto file = [](const std::string &id) {
    return std::string(kHead) +
           "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n\t</KX4ServerRow>\n"
           "</KX4ServerTable>\n<KX4ServerTable name=\"ALARM_CALL\">\n"
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"note\">a</KX4ServerColumn>\n\t</KX4ServerRow>\n"
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"note\">b</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"id\">" +
           id +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n"
           "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">3</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"note\">c</KX4ServerColumn>\n\t</KX4ServerRow>\n"
           "</KX4ServerTable>\n" +
           kEnd;
  };
  struct Case {
    std::string id;    /* the id's text in the file */
    const char *shown; /* in the reason; NULL: the id fits, and the row keeps `stored` */
    const char *stored;
  } cases[] = {
      {"2147483648", "2147483648", nullptr},
      {"-2147483649", "-2147483649", nullptr},
      {"4294967297", "4294967297", nullptr},
      {"99999999999", "99999999999", nullptr},
      {"9223372036854775808", "9223372036854775808", nullptr},
      {std::string(40, '9'), "99999999999999999999...", nullptr},
      {"  +0004294967296x", "4294967296", nullptr},
      {"&#10;-00099999999999&amp;", "-99999999999", nullptr},
      {"2147483647", nullptr, "2147483647"},
      {"-2147483648", nullptr, "-2147483648"},
      {std::string(40, '0') + "2147483647", nullptr, "2147483647"},
      {"12abc", nullptr, "12"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(write_file("ids.xml", file(c.id)));
    for (int big = 0; big <= (c.shown ? 1 : 0); big++) {
      if (big) {
        ASSERT_TRUE(write_file("ids.xml", std::string(5 << 20, 'p') + "\n" + file(c.id)));
      }
      for (size_t block : {(size_t)0, (size_t)16}) {
        if (big && block != 0) continue;
        SCOPED_TRACE(c.id + (big ? " big" : "") + " block " + std::to_string(block));
        rowdb_xml_test_block_size(block);
        rowdb_handle h;
        memset(&h, 0, sizeof(h));
        ASSERT_EQ(rowdb_open(&h, "ids", &xl_description, ROWDB_OPEN_MEMORY), 0);
        rowdb_clear_error();
        EXPECT_EQ(rowdb_xml_import(&h, "ids.xml", 0), c.shown ? 1 : 0) << rowdb_last_error();
        if (c.shown) {
          EXPECT_EQ(std::string(rowdb_last_error()),
                    std::string("The id ") + c.shown +
                        " of table ALARM_CALL in the file does not fit 32 bits");
          EXPECT_EQ(count_rows(&h, "PARAM") + count_rows(&h, "ALARM_CALL"), 0);
          EXPECT_EQ(rowdb_in_transaction(&h), 0);
        } else {
          EXPECT_EQ(count_rows(&h, "PARAM"), 1);
          EXPECT_EQ(count_rows(&h, "ALARM_CALL"), 3);
          rowdb_cond *cond = nullptr;
          ASSERT_EQ(rowdb_cond_add(&cond, "note", "b", ROWDB_EQ), 0);
          void *rows = nullptr;
          int count = 0;
          ASSERT_EQ(rowdb_select(&h, "ALARM_CALL", cond, &rows, &count, 0, 0), 0);
          rowdb_cond_free(cond);
          ASSERT_EQ(count, 1);
          EXPECT_EQ(std::to_string(rowdb_get32(rows, ROWDB_ID_OFFSET)), c.stored);
          free(rows);
        }
        rowdb_close(&h);
      }
    }
  }
}

/* Two rows whose ids lie beyond 32 bits never collide: the file is refused before either is
** stored.  The other row rules stay: a table the description lacks is passed over whatever its
** ids, and a row without its end line is dropped when the next row starts. */
TEST_F(XmlTest, IdsBeyond32BitsNeverCollide) {
  auto row = [](const char *id, const char *note, bool end = true) {
    return std::string("\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">") + id +
           "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"note\">" + note +
           "</KX4ServerColumn>\n" + (end ? "\t</KX4ServerRow>\n" : "");
  };
  const std::string table = "<KX4ServerTable name=\"ALARM_CALL\">\n";
  EXPECT_EQ(import_text(kHead + table + row("4294967296", "one") + row("4294967297", "two") + kEnd),
            1);
  EXPECT_EQ(std::string(rowdb_last_error()),
            "The id 4294967296 of table ALARM_CALL in the file does not fit 32 bits");
  EXPECT_EQ(count_rows(&b_, "ALARM_CALL"), 0);

  rowdb_close(&b_);
  unlink("b.db");
  EXPECT_EQ(import_text(kHead + std::string("<KX4ServerTable name=\"OLD\">\n") +
                        row("4294967296", "old") + table + row("7", "kept") +
                        row("8", "no end", false) + row("9", "kept") + kEnd),
            0)
      << rowdb_last_error();
  EXPECT_EQ(count_rows(&b_, "ALARM_CALL"), 2);
}

/* ---- files holding NUL bytes ---- */

/* No export holds a NUL byte, so one anywhere in a file (a run of zeros that an unclean shutdown
** left, say) means the file is damaged: it is refused whole, whatever the line ends, the
** legacy-encoding flag, the block size or the thread reading it, and the reason says so. */
TEST_F(XmlEqTest, ImportRefusesAFileHoldingNulBytes) {
  auto whole = [](const std::string &eol, size_t rows) {
    std::string t = "<?xml version=\"1.0\"?>" + eol + "<KX4ServerDatabase version=\"7\">" + eol +
                    eol + "<KX4ServerTable name=\"PARAM\">" + eol;
    for (size_t i = 0; i < rows; i++)
      t += "\t<KX4ServerRow>" + eol + "\t\t<KX4ServerColumn name=\"name\">p" + std::to_string(i) +
           " M\xc3\xbcller</KX4ServerColumn>" + eol + "\t</KX4ServerRow>" + eol;
    t += "</KX4ServerTable>" + eol + eol + "<KX4ServerTable name=\"ALARM_CALL\">" + eol +
         "\t<KX4ServerRow>" + eol + "\t\t<KX4ServerColumn name=\"note\">n</KX4ServerColumn>" + eol +
         "\t</KX4ServerRow>" + eol + "</KX4ServerTable>" + eol + eol;
    return t + "</KX4ServerDatabase>" + eol;
  };
  const std::string nul(1, '\0');
  /* Where the NUL bytes go in a file: at a place, or replacing a run. */
  struct Case {
    const char *what;
    size_t rows;
    std::function<std::string(const std::string &)> damage;
  } cases[] = {
      {"first byte", 3, [&](std::string t) { return nul + t; }},
      {"in the declaration", 3, [&](std::string t) { return t.insert(7, nul); }},
      {"in a value", 3, [&](std::string t) { return t.insert(t.find("\">p1") + 3, nul); }},
      {"a line of its own", 3,
       [&](std::string t) { return t.insert(t.find("\t<KX4ServerRow>"), nul + "\n"); }},
      {"in the last line", 3, [&](std::string t) { return t.insert(t.rfind("Database>"), nul); }},
      {"the last byte", 3, [&](std::string t) { return t.replace(t.size() - 1, 1, nul); }},
      {"after the end line", 3, [&](std::string t) { return t + nul; }},
      {"64 KiB zeroed in the middle", 20000,
       [&](std::string t) { return t.replace(t.size() / 2, 65536, std::string(65536, '\0')); }},
  };
  for (const char *eol : {"\n", "\r\n"}) {
    for (const Case &c : cases) {
      const std::string text = c.damage(whole(eol, c.rows));
      ASSERT_TRUE(write_file("nul.xml", text));
      for (int big = 0; big <= (eol[0] == '\n' ? 1 : 0); big++) {
        /* Large enough for the helper thread; line ends are the block reader's alike on
        ** either thread, so LF will do there. */
        if (big) {
          ASSERT_TRUE(write_file("nul.xml", std::string(5 << 20, 'p') + "\n" + text));
        }
        for (int convert = 0; convert <= 1; convert++) {
          for (size_t block : {(size_t)0, (size_t)16, (size_t)4096}) {
            if (big && block != 0) continue;
            SCOPED_TRACE(std::string(c.what) + (eol[0] == '\r' ? " CR LF" : " LF") +
                         (big ? " big" : "") + " convert " + std::to_string(convert) + " block " +
                         std::to_string(block));
            rowdb_xml_test_block_size(block);
            rowdb_handle h;
            memset(&h, 0, sizeof(h));
            ASSERT_EQ(rowdb_open(&h, "nul", &xl_description, ROWDB_OPEN_MEMORY), 0);
            rowdb_clear_error();
            EXPECT_EQ(rowdb_xml_import(&h, "nul.xml", convert), 1);
            EXPECT_EQ(count_rows(&h, "PARAM") + count_rows(&h, "ALARM_CALL"), 0);
            EXPECT_EQ(rowdb_in_transaction(&h), 0);
            const std::string why = rowdb_last_error();
            EXPECT_NE(why.find("NUL bytes"), std::string::npos) << why;
            EXPECT_NE(why.find("damaged"), std::string::npos) << why;
            rowdb_close(&h);
          }
        }
      }
    }
    /* The same file without the damage imports whole. */
    rowdb_xml_test_block_size(0);
    ASSERT_TRUE(write_file("nul.xml", whole(eol, 3)));
    rowdb_handle h;
    memset(&h, 0, sizeof(h));
    ASSERT_EQ(rowdb_open(&h, "whole", &xl_description, ROWDB_OPEN_MEMORY), 0);
    EXPECT_EQ(rowdb_xml_import(&h, "nul.xml", 1), 0) << rowdb_last_error();
    EXPECT_EQ(count_rows(&h, "PARAM"), 3);
    EXPECT_EQ(count_rows(&h, "ALARM_CALL"), 1);
    rowdb_close(&h);
  }
}

/* ---- passwords that cannot be deciphered ---- */

/* A wrong key makes nearly every enciphered password fail; damage makes one or a few fail.  So
** the import refuses a file only when at least half of its enciphered values fail (one failing
** value alone decides), and otherwise reads the failing ones as empty, as the cipher's rules do,
** and tells how many it emptied and in which tables.  A value cut short (pairs of digits that
** are not whole blocks, not all zero) is emptied and told as well, but is no enciphered value
** and never refuses a file; the all-zero form of any length is the empty password and is never
** told. */
TEST_F(XmlTest, ImportEmptiesAFewPasswordsThatCannotBeDeciphered) {
  static const rowdb_description kDescription = {
      "pwd", {&xl_param, &xl_line_cfg, &cfgdb_table_user, nullptr}};
  auto enc = [](const std::string &plain) {
    char hex[ROWDB_PWD_HEX_MAX + 1];
    int size = (int)sizeof(hex);
    EXPECT_EQ(rowdb_pwd_encrypt(plain.c_str(), hex, &size), 0);
    return std::string("PWD:") + hex;
  };
  auto good = [&](int i) { return enc("password-" + std::to_string(i)); };
  /* One digit of the block before the last changed: the last block's padding byte no longer
  ** reads as padding. */
  auto damaged = [&](int i) {
    std::string v = good(i);
    char &d = v[4 + v.size() - 4 - 32 + 14];
    d = d == '0' ? '8' : '0';
    return v;
  };
  auto lower = [](std::string v) {
    for (size_t i = 4; i < v.size(); i++) v[i] = (char)tolower((unsigned char)v[i]);
    return v;
  };
  auto other_key = [&](int i) {
    setenv("ORVO_PWD_KEY", "Another-key-of-the-shell", 1);
    std::string v = good(i);
    unsetenv("ORVO_PWD_KEY");
    return v;
  };
  std::string nul_plain;
  {
    unsigned char out[64];
    int n = (int)sizeof(out);
    ASSERT_EQ(crypto_des_cbc_buffer((const unsigned char *)"ab\0cdefgh", 9, out, &n,
                                    "vzqa-817wygRBuhCx603j72b", nullptr, 1),
              0);
    nul_plain = "PWD:";
    for (int i = 0; i < n; i++) {
      char two[3];
      snprintf(two, sizeof two, "%02X", out[i]);
      nul_plain += two;
    }
  }
  const std::string zero = "PWD:" + std::string(512, '0');

  struct Value {
    const char *table;
    std::string value;
    std::string reads; /* what the imported row holds */
  };
  struct Case {
    const char *what;
    std::vector<Value> values;
    int rc;
    int emptied;
    std::string tables;
  };
  auto many = [](std::vector<Value> v, const Value &more, int n) {
    for (int i = 0; i < n; i++) v.push_back(more);
    return v;
  };
  std::vector<Value> goods;
  for (int i = 0; i < 8; i++)
    goods.push_back({"LINE_CFG", good(i), "password-" + std::to_string(i)});
  const Value user_good = {"USER", good(20), "password-20"};
  const Value line_damaged = {"LINE_CFG", damaged(30), ""};
  const Value user_damaged = {"USER", damaged(31), ""};
  const Case cases[] = {
      {"lower case and odd digit counts read as the rules read them",
       {{"LINE_CFG", lower(good(1)), "password-1"},
        {"LINE_CFG", good(2) + "7", "password-2"},
        {"USER", lower(good(3)) + "f", "password-3"}},
       0,
       0,
       ""},
      {"no pairs of digits, or pairs that read as zero bytes, are the empty password",
       {{"LINE_CFG", "PWD:zz", ""}, {"LINE_CFG", "PWD:7", ""}, {"USER", "PWD:", ""}},
       0,
       0,
       ""},
      {"values cut short are emptied and told, and never fail",
       {{"LINE_CFG", "PWD:12", ""},
        {"LINE_CFG", "PWD:zz", ""},
        {"USER", good(4).substr(0, 12), ""},
        {"LINE_CFG", good(4) + "41", ""},
        {"LINE_CFG", good(5).substr(0, 13), ""},
        {"USER", "PWD:", ""}},
       0,
       4,
       "LINE_CFG, USER"},
      {"values cut short and failing ones are told together",
       {goods[0], goods[1], goods[2], user_damaged, {"LINE_CFG", "PWD:12", ""}},
       0,
       2,
       "USER, LINE_CFG"},
      {"every value cut short", many({}, {"USER", good(6).substr(0, 34), ""}, 10), 0, 10, "USER"},
      {"all-zero forms of any length never fail",
       {{"LINE_CFG", "PWD:0", ""},
        {"LINE_CFG", "PWD:" + std::string(16, '0'), ""},
        {"LINE_CFG", "PWD:" + std::string(17, '0'), ""},
        {"LINE_CFG", zero, ""},
        {"USER", "PWD:" + std::string(1030, '0'), ""}},
       0,
       0,
       ""},
      {"one damaged digit among many good values", many(goods, line_damaged, 1), 0, 1, "LINE_CFG"},
      {"a few in two tables",
       {goods[0], goods[1], line_damaged, user_good, user_damaged, goods[2], goods[3], goods[4]},
       0,
       2,
       "LINE_CFG, USER"},
      {"one more good value than failing ones",
       {goods[0], line_damaged, goods[1], user_damaged, goods[2]},
       0,
       2,
       "LINE_CFG, USER"},
      {"a NUL byte in the plain text counts as failing",
       {goods[0], goods[1], goods[2], {"USER", nul_plain, ""}},
       0,
       1,
       "USER"},
      {"one value failing alone", {line_damaged}, 1, 0, ""},
      {"a NUL byte in the plain text of the one value", {{"USER", nul_plain, ""}}, 1, 0, ""},
      {"exactly half failing",
       {goods[0], line_damaged, goods[1], {"LINE_CFG", other_key(5), ""}},
       1,
       0,
       ""},
      {"every value written under another key",
       {{"LINE_CFG", other_key(1), ""},
        {"LINE_CFG", other_key(2), ""},
        {"USER", other_key(3), ""},
        {"LINE_CFG", other_key(4), ""}},
       1,
       0,
       ""},
      {"all-zero forms do not make failing values fewer",
       many({goods[0], line_damaged}, {"LINE_CFG", zero, ""}, 6), 1, 0, ""},
      {"values cut short do not make failing values fewer",
       many({goods[0], line_damaged}, {"LINE_CFG", good(7).substr(0, 18), ""}, 6), 1, 0, ""},
  };
  for (const Case &c : cases) {
    for (int big = 0; big <= 1; big++) {
      SCOPED_TRACE(std::string(c.what) + (big ? " (big)" : ""));
      /* Rows of each table in file order, so ids follow the values. */
      std::string text = big ? std::string(5 << 20, 'p') + "\n" : std::string();
      text += std::string(kHead) +
              "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
              "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n\t</KX4ServerRow>\n";
      std::vector<std::pair<std::string, std::string>> want;
      int id = 1;
      for (const Value &v : c.values) {
        text += std::string("<KX4ServerTable name=\"") + v.table + "\">\n\t<KX4ServerRow>\n" +
                "\t\t<KX4ServerColumn name=\"id\">" + std::to_string(id) +
                "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"username\">u" +
                std::to_string(id) + "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"password\">" +
                v.value + "</KX4ServerColumn>\n\t</KX4ServerRow>\n</KX4ServerTable>\n";
        want.emplace_back(v.table, v.reads);
        id++;
      }
      text += kEnd;
      ASSERT_TRUE(write_file("pwd.xml", text));
      rowdb_handle h;
      memset(&h, 0, sizeof(h));
      ASSERT_EQ(rowdb_open(&h, "pwd", &kDescription, ROWDB_OPEN_MEMORY), 0);
      rowdb_clear_error();
      RowdbXmlImportSummary summary;
      EXPECT_EQ(rowdb_xml_import_summarized(&h, "pwd.xml", 0, &summary), c.rc)
          << rowdb_last_error();
      EXPECT_EQ(summary.passwords_emptied, c.emptied);
      std::string tables;
      for (const std::string &t : summary.tables) tables += (tables.empty() ? "" : ", ") + t;
      EXPECT_EQ(tables, c.tables);
      if (c.rc == 0) {
        for (size_t i = 0; i < want.size(); i++) {
          const rowdb_table *t = rowdb_find_table(&h, want[i].first.c_str());
          void *rows = nullptr;
          int count = 0;
          rowdb_cond *cond = rowdb_id_condition((int)i + 1);
          ASSERT_EQ(rowdb_select(&h, t->name, cond, &rows, &count, 0, 0), 0);
          rowdb_cond_free(cond);
          ASSERT_EQ(count, 1) << i;
          EXPECT_EQ(std::string((const char *)rows + rowdb_find_column(t, "password")->offset),
                    want[i].second)
              << i;
          free(rows);
        }
        EXPECT_EQ(count_rows(&h, "PARAM"), 1);
      } else {
        EXPECT_EQ(count_rows(&h, "PARAM") + count_rows(&h, "LINE_CFG") + count_rows(&h, "USER"), 0);
        const std::string why = rowdb_last_error();
        EXPECT_NE(why.find("ORVO_PWD_KEY"), std::string::npos) << why;
        EXPECT_NE(why.find("cannot be deciphered"), std::string::npos) << why;
      }
      rowdb_close(&h);
    }
  }
}

}  // namespace
