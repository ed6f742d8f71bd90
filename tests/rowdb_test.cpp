// Record store core: values, the handle, inserting, updating, conditions, selecting, deleting.
// Uses small table descriptions of its own whose row layouts are packed C structs, so a wrong
// offset in a descriptor shows as a wrong value here.
#include <gtest/gtest.h>

#include <limits.h>
#include <malloc.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "rowdb/rowdb_private.h"
#include "test_support.h"

// Declared for posix_spawn in RunAlone, which hands the child the parent's current environment, so
// variables such as ORVO_PWD_KEY or OPENSSL_MODULES are whatever this process holds when the child
// starts.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Rows of natural layout need no packing; the wide one is packed to put an 8-byte integer at an
// odd offset, as the real schema does.
struct ParamRow {
  // Mirrors kParam: row_size at 0, id at 4, name at 8 (64 bytes), value at 72 (256 bytes), 4 + 4 +
  // 64 + 256 = 328 bytes with no padding.
  uint32_t row_size;
  int32_t id;
  char name[64];
  char value[256];
};
// Mirrors kReport: the four 2000-byte bodies sit at 8, 2008, 4008 and 6008, the offsets written by
// hand in kReport, and timestamp at 8008, giving 8012 bytes.
struct ReportRow {
  uint32_t row_size;
  int32_t id;
  char body[4][2000];
  int32_t timestamp;
};
// Fails the build if padding ever enters either natural layout, since the descriptors' offsets and
// sizes are meant to match these structs byte for byte.
static_assert(sizeof(ParamRow) == 328 && sizeof(ReportRow) == 8012, "rows are packed");
#pragma pack(push, 1)
// Packed offsets: row_size 0, id 4, tiny 8, small 9, big 11, num 19, timestamp 23, password 27,
// note 539; 4 + 4 + 1 + 2 + 8 + 4 + 4 + 512 + 4096 = 4635 bytes. Fields read in assertions are
// written as +field, which copies them into a temporary, because EXPECT_EQ binds its operands by
// reference and a reference cannot bind to a packed member.
struct WideRow {
  uint32_t row_size;
  int32_t id;
  int8_t tiny;
  int16_t small;
  int64_t big;  // at offset 11: not 8-aligned
  int32_t num;
  int32_t timestamp;
  char password[512];
  char note[4096];
};
#pragma pack(pop)
// Keeps the point of this struct in force: the layer must read and write the 8-byte column at an
// unaligned address.
static_assert(offsetof(WideRow, big) % 8 != 0, "the 8-byte column must be unaligned");

// Builds one rowdb_column from a struct field: the stringized name, the type, offsetof for the
// offset and sizeof of the member (through a null pointer, in an unevaluated context) for the
// size. COL(ParamRow, name, ROWDB_TEXT, ROWDB_UNIQUE) gives {"name", ROWDB_TEXT, 8, 64,
// ROWDB_UNIQUE}.
#define COL(row, field, type, flags) \
  { #field, type, (int32_t)offsetof(row, field), (int32_t)sizeof(((row *)0)->field), flags }
// Ignores its row argument: every test table keeps a 4-byte id at offset 4, and the flags given
// are ORed onto ROWDB_PRIMARY_KEY.
#define ID(row, flags) \
  { "id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | (flags) }

// AUTOINCREMENT on the key and UNIQUE on name; CreateTableTextIsExact shows how these flags become
// column clauses, and InsertIds uses the UNIQUE constraint to make an insert fail.
const rowdb_table kParam = {
    "PARAM",
    sizeof(ParamRow),
    {ID(ParamRow, ROWDB_AUTOINCREMENT), COL(ParamRow, name, ROWDB_TEXT, ROWDB_UNIQUE),
     COL(ParamRow, value, ROWDB_TEXT, 0)}};
// Column indices used by the tests: 0 id, 1 tiny, 2 small, 3 big, 4 num, 5 timestamp, 6 password,
// 7 note. ROWDB_TIME is created as INTEGER and ROWDB_PWD as a column of declared type PWD.
const rowdb_table kWide = {
    "WIDE",
    sizeof(WideRow),
    {ID(WideRow, ROWDB_AUTOINCREMENT), COL(WideRow, tiny, ROWDB_INT, 0),
     COL(WideRow, small, ROWDB_INT, 0), COL(WideRow, big, ROWDB_INT, 0),
     COL(WideRow, num, ROWDB_INT, 0), COL(WideRow, timestamp, ROWDB_TIME, 0),
     COL(WideRow, password, ROWDB_PWD, 0), COL(WideRow, note, ROWDB_TEXT, 0)}};
// A key without AUTOINCREMENT, so NoIdTheDatabasePicksPassesTheRowBuffersBound can show a table
// that takes the lowest free id. The bodies are listed by hand because the struct holds them as
// one two-dimensional array that COL cannot name element by element.
const rowdb_table kReport = {"REPORT",
                             sizeof(ReportRow),
                             {ID(ReportRow, 0),
                              {"body1", ROWDB_TEXT, 8, 2000, 0},
                              {"body2", ROWDB_TEXT, 2008, 2000, 0},
                              {"body3", ROWDB_TEXT, 4008, 2000, 0},
                              {"body4", ROWDB_TEXT, 6008, 2000, 0},
                              COL(ReportRow, timestamp, ROWDB_TIME, 0)}};
// The table list ends at the null pointer, and its order is the order of creation that
// OpenCreatesTablesInOrderOnce reads back from sqlite_master.
const rowdb_description kDesc = {"testdb", {&kParam, &kWide, &kReport, nullptr}};

// Global because the trace callback is registered with a null context; Trace points it at the
// fixture's vector and StopTrace clears it so no later callback writes into a destroyed vector.
std::vector<std::string> *g_trace = nullptr;

// Under SQLITE_TRACE_STMT the last argument is the statement's unexpanded SQL text, so trace_
// records exactly what the layer prepared; the return value of a v2 trace callback is ignored, 0
// by convention.
int TraceStmt(unsigned, void *, void *, void *x) {
  if (g_trace) g_trace->push_back((const char *)x);
  return 0;
}

// A nonzero return from a sqlite3_exec callback aborts the statement; ExecAndDatabaseTime checks
// that rowdb_exec turns that into 1.
int FailFirstRow(void *, int, char **, char **) { return 1; }

class RowdbTest : public orvo_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
    memset(&h_, 0, sizeof(h_));
    // Each test starts with all three tables created in the fixture's directory;
    // OpenCreatesTablesInOrderOnce shows that the name "test" becomes the file ./test.db.
    ASSERT_EQ(rowdb_open(&h_, "test", &kDesc, ROWDB_OPEN_FILE), 0);
  }
  void TearDown() override {
    // Stopped before the close so the callback is detached while the connection still exists and
    // g_trace no longer points at this fixture.
    StopTrace();
    rowdb_close(&h_);
    // The sleep is process-wide; tests that shorten it would otherwise pass the short wait on to
    // every later test.
    rowdb_busy_sleep_ms = 100;
    TempDirTest::TearDown();
  }

  void Trace() {
    trace_.clear();
    g_trace = &trace_;
    sqlite3_trace_v2(h_.db, SQLITE_TRACE_STMT, TraceStmt, nullptr);
  }
  void StopTrace() {
    // Guarded because several tests close the handle themselves before TearDown runs.
    if (h_.db) sqlite3_trace_v2(h_.db, 0, nullptr, nullptr);
    g_trace = nullptr;
  }

  // The single value of a query on the handle's connection, or "<none>".
  std::string Query(const std::string &sql) {
    std::string out = "<none>";
    auto cb = [](void *arg, int, char **v, char **) {
      *(std::string *)arg = v[0] ? v[0] : "<null>";
      return 0;
    };
    EXPECT_EQ(rowdb_exec(&h_, sql.c_str(), cb, &out), 0) << sql;
    return out;
  }

  // An id of 0 lets the database pick one; the returned id is -1 if the insert fails without
  // reporting one, and the failure is also flagged by the EXPECT with the name.
  int AddParam(const char *name, const char *value, int id = 0) {
    ParamRow r = {};
    r.id = id;
    snprintf(r.name, sizeof(r.name), "%s", name);
    snprintf(r.value, sizeof(r.value), "%s", value);
    int new_id = -1;
    EXPECT_EQ(rowdb_insert(&h_, "PARAM", &r, &new_id), 0) << name;
    return new_id;
  }

  std::string dir_;
  rowdb_handle h_;
  std::vector<std::string> trace_;
};

// ---- values ----

TEST_F(RowdbTest, CreateTableTextIsExact) {
  // The exact text, including the space after the opening parenthesis, shows how each column type
  // and flag is spelled in the generated statement.
  EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name='PARAM'"),
            "CREATE TABLE PARAM ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT UNIQUE, "
            "value TEXT)");
  EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name='WIDE'"),
            "CREATE TABLE WIDE ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, tiny INTEGER, small "
            "INTEGER, big INTEGER, num INTEGER, timestamp INTEGER, password PWD, note TEXT)");
}

TEST_F(RowdbTest, FindTable) {
  // The look-up returns the descriptor's own table pointer, not a copy, which is why the
  // comparison is by address.
  EXPECT_EQ(rowdb_find_table(&h_, "PARAM"), &kParam);
  EXPECT_EQ(rowdb_find_table(&h_, "REPORT"), &kReport);
  // Names match case-sensitively: "param" finds nothing although PARAM exists.
  EXPECT_EQ(rowdb_find_table(&h_, "param"), nullptr);
  EXPECT_EQ(rowdb_find_table(&h_, "NOPE"), nullptr);
  rowdb_handle closed = {};
  // A zero handle has no description, and the look-up returns null rather than reading through it.
  EXPECT_EQ(rowdb_find_table(&closed, "PARAM"), nullptr);
}

// The cases share one row and each sets only the field it formats. A key of 0 becomes NULL in both
// modes so the database picks the id, while a non-key 0 stays "0". A time column outside the
// import ignores the row and asks for the database clock; inside the import (mode 1) it keeps the
// stored number, 0 included. Texts are quoted with apostrophes doubled: "O'Brien''" has three
// apostrophes, so six appear between the outer quotes.
TEST_F(RowdbTest, FormatValue) {
  WideRow w = {};
  const rowdb_column *c = kWide.columns;  // id tiny small big num timestamp password note
  struct Case {
    const char *what;
    void (*set)(WideRow *);
    int col;
    int import_mode;
    const char *literal;
  } cases[] = {
      {"key 0", [](WideRow *r) { r->id = 0; }, 0, 0, "NULL"},
      {"key 5", [](WideRow *r) { r->id = 5; }, 0, 0, "5"},
      {"key 0 import", [](WideRow *r) { r->id = 0; }, 0, 1, "NULL"},
      {"non-key 0", [](WideRow *r) { r->num = 0; }, 4, 0, "0"},
      {"int1", [](WideRow *r) { r->tiny = -128; }, 1, 0, "-128"},
      {"int2", [](WideRow *r) { r->small = 32767; }, 2, 0, "32767"},
      {"int8 min", [](WideRow *r) { r->big = INT64_MIN; }, 3, 0, "-9223372036854775808"},
      {"int8 big", [](WideRow *r) { r->big = 123456789012345LL; }, 3, 0, "123456789012345"},
      {"time", [](WideRow *r) { r->timestamp = 99; }, 5, 0, "strftime('%s','now')"},
      {"time import", [](WideRow *r) { r->timestamp = 1700000000; }, 5, 1, "1700000000"},
      {"time import 0", [](WideRow *r) { r->timestamp = 0; }, 5, 1, "0"},
      {"text quote", [](WideRow *r) { strcpy(r->note, "a\"b"); }, 7, 0, "'a''b'"},
      {"text apostrophes", [](WideRow *r) { strcpy(r->note, "O'Brien''"); }, 7, 0,
       "'O''Brien'''''"},
      {"text empty", [](WideRow *r) { r->note[0] = 0; }, 7, 0, "''"},
      {"pwd empty", [](WideRow *r) { r->password[0] = 0; }, 6, 0, nullptr},
  };
  // The empty password case has no literal: its expected form, 'PWD: followed by 512 zeros and a
  // closing apostrophe, is built in the else branch.
  for (const Case &k : cases) {
    k.set(&w);
    char out[2050];
    ASSERT_EQ(rowdb_format_value(&c[k.col], &w, out, sizeof(out), k.import_mode), 0) << k.what;
    if (k.literal) {
      EXPECT_STREQ(out, k.literal) << k.what;
    } else {
      EXPECT_EQ(std::string(out), "'PWD:" + std::string(512, '0') + "'") << k.what;
    }
  }
  // The replacement of double quotes stays in the caller's row.
  strcpy(w.note, "a\"b");
  char out[2050];
  ASSERT_EQ(rowdb_format_value(&c[7], &w, out, sizeof(out), 0), 0);
  EXPECT_STREQ(w.note, "a'b");
}

// A failing call returns 1. With out_size 7 the literal 'abc''' (7 characters) has no room for its
// NUL, yet the double quote in the row has already become an apostrophe. 4095 apostrophes double
// to 8190 and with the two quotes make 8192 characters, too many for 2050 bytes but exactly enough
// for 8193.
TEST_F(RowdbTest, FormatValueKeepsBufferContract) {
  WideRow w = {};
  const rowdb_column *note = &kWide.columns[7];
  char out[2050];
  memset(out, 'z', sizeof(out));
  EXPECT_EQ(rowdb_format_value(note, &w, out, 1, 0), 1);
  EXPECT_EQ(out[0], 'z') << "out_size below 2 leaves out untouched";
  strcpy(w.note, "abc\"");
  EXPECT_EQ(rowdb_format_value(note, &w, out, 7, 0), 1) << "'abc''' needs 7 + NUL";
  EXPECT_STREQ(w.note, "abc'") << "the replacement happened all the same";
  EXPECT_EQ(rowdb_format_value(note, &w, out, 8, 0), 0);
  EXPECT_STREQ(out, "'abc'''");
  // The last byte of note stays 0 from the zeroed row, so the text is 4095 apostrophes long.
  memset(w.note, '\'', 4095);
  EXPECT_EQ(rowdb_format_value(note, &w, out, sizeof(out), 0), 1) << "8192 chars > 2049";
  std::vector<char> big(8193);
  EXPECT_EQ(rowdb_format_value(note, &w, big.data(), (int)big.size(), 0), 0);
  EXPECT_EQ(strlen(big.data()), 8192u);

  // A copy of the num column with its type or size altered: an unknown type 9 and an integer width
  // of 3 bytes are each refused with 1.
  rowdb_column odd = kWide.columns[4];
  odd.type = 9;
  EXPECT_EQ(rowdb_format_value(&odd, &w, out, sizeof(out), 0), 1);
  odd.type = ROWDB_INT;
  odd.size = 3;
  EXPECT_EQ(rowdb_format_value(&odd, &w, out, sizeof(out), 0), 1);
}

// Integers are read from leading digits after leading blanks, so "42abc" gives 42 and "abc" gives
// 0, then clamped to the column's width: "4294974304" in 4 bytes gives INT_MAX, "300" in 1 byte
// gives 127, "-40000" in 2 bytes gives -32768, and "99999999999999999999" in 8 bytes gives
// INT64_MAX. A null text reads as 0.
TEST_F(RowdbTest, ParseValue) {
  struct Case {
    const char *column;
    const char *text;
    long long expect;
  } ints[] = {
      {"num", "42abc", 42},
      {"num", "abc", 0},
      {"num", "  -17", -17},
      {"num", "4294974304", INT_MAX},
      {"num", "-99999999999", INT_MIN},
      {"big", "-9223372036854775808", INT64_MIN},
      {"big", "9223372036854775807", INT64_MAX},
      {"big", "99999999999999999999", INT64_MAX},
      {"big", "5000000000", 5000000000LL},
      {"tiny", "-5", -5},
      {"tiny", "300", 127},
      {"small", "-40000", -32768},
      {"timestamp", "1700000000", 1700000000},
      {"num", nullptr, 0},
  };
  for (const Case &k : ints) {
    WideRow w;
    // Filling with 0x5A shows which bytes the parse wrote: only the named column may change, so id
    // must still read 0x5A5A5A5A afterwards.
    memset(&w, 0x5A, sizeof(w));
    rowdb_parse_value(&kWide, &w, k.column, k.text);
    long long got = !strcmp(k.column, "num")     ? w.num
                    : !strcmp(k.column, "big")   ? w.big
                    : !strcmp(k.column, "tiny")  ? w.tiny
                    : !strcmp(k.column, "small") ? w.small
                                                 : w.timestamp;
    EXPECT_EQ(got, k.expect) << k.column << "=" << (k.text ? k.text : "NULL");
    EXPECT_EQ(+w.id, 0x5A5A5A5A) << "only the one column is touched";
  }

  WideRow w;
  memset(&w, 0x5A, sizeof(w));
  // A 5000-character text is cut to the field's 4095 bytes plus its NUL.
  std::string long_text(5000, 'x');
  rowdb_parse_value(&kWide, &w, "note", long_text.c_str());
  EXPECT_EQ(strlen(w.note), 4095u);
  rowdb_parse_value(&kWide, &w, "note", "a'b");
  EXPECT_STREQ(w.note, "a'b");
  // The previous 4095-byte text left no NUL earlier than the last byte, so this zero proves the
  // whole field is cleared before a shorter text is copied in.
  EXPECT_EQ(w.note[4095], 0) << "the field is cleared before the copy";
  // A null text leaves the whole 4096-byte field zero.
  rowdb_parse_value(&kWide, &w, "note", nullptr);
  EXPECT_EQ(std::string(w.note, sizeof(w.note)), std::string(sizeof(w.note), '\0'));
  // A password value without the enciphered form is stored as it stands.
  rowdb_parse_value(&kWide, &w, "password", "plain text");
  EXPECT_STREQ(w.password, "plain text");

  // An unknown column and a column name in the wrong case both leave every byte of the row as it
  // was.
  WideRow before = w;
  rowdb_parse_value(&kWide, &w, "no_such_column", "1");
  rowdb_parse_value(&kWide, &w, "NUM", "1");
  EXPECT_EQ(memcmp(&before, &w, sizeof(w)), 0);
}

// A text cut to its field keeps whole UTF-8 characters: the cut goes before a character that
// does not fit, never inside it.  A text that is not UTF-8 up to the cut (bytes of a legacy code
// page), or whose bytes at the cut form no character, is cut by bytes as it always was.
TEST_F(RowdbTest, TextsCutToTheirFieldKeepWholeCharacters) {
  struct Case {
    // The field t is 8 bytes at offset 8, so at most 7 text bytes fit. In "two of three bytes
    // would fit", "abcde" uses 5 bytes and the 3-byte character would end at byte 8, so it is
    // dropped whole and "abcde" is kept.
    const char *what, *text, *kept;  // the field holds 7 bytes and its NUL
  } cases[] = {
      {"ASCII", "abcdefgh", "abcdefg"},
      {"fits exactly", "abcd\xe2\x82\xac", "abcd\xe2\x82\xac"},
      {"fits exactly, more after it", "abcd\xe2\x82\xacx", "abcd\xe2\x82\xac"},
      {"two of three bytes would fit", "abcde\xe2\x82\xac", "abcde"},
      {"one of three bytes would fit", "abcdef\xe2\x82\xac", "abcdef"},
      {"one of two bytes would fit", "abcdef\xc3\xa9", "abcdef"},
      {"three of four bytes would fit", "abcd\xf0\x9f\x98\x80", "abcd"},
      {"one of four bytes would fit", "abcdef\xf0\x9f\x98\x80", "abcdef"},
      {"characters only", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac"},
      {"legacy bytes before the cut",
       "\xe9"
       "bcde\xe2\x82\xac",
       "\xe9"
       "bcde\xe2\x82"},
      {"legacy byte at the cut", "abcdef\xe9xyz", "abcdef\xe9"},
      {"a broken sequence at the cut", "abcde\xe2\x82x", "abcde\xe2\x82"},
      {"a lead byte whose sequence breaks after the cut", "abcdef\xe2\x82x", "abcdef\xe2"},
      {"an overlong form at the cut", "abcdef\xc0\x80", "abcdef\xc0"},
      {"a surrogate at the cut", "abcde\xed\xa0\x80", "abcde\xed\xa0"},
  };
  // A 16-byte row with id at 4 and the 8-byte text at 8, so the row buffer ends exactly where the
  // text field does.
  const rowdb_table small = {
      "SMALL", 16, {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY}, {"t", ROWDB_TEXT, 8, 8, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char row[16];
    memset(row, 0x5A, sizeof row);
    // Both paths into a row are checked against the same expectation: the parse of a value read
    // from the database and rowdb_put_text, which the layer uses to set a text itself.
    rowdb_parse_value(&small, row, "t", c.text);
    EXPECT_EQ(std::string((const char *)row + 8), c.kept) << "read from the database";
    memset(row, 0x5A, sizeof row);
    rowdb_put_text(row, 8, 8, c.text);
    EXPECT_EQ(std::string((const char *)row + 8), c.kept) << "set by the data layer";
    // The bytes after the kept text up to the field's end must all be zero, not left as the 0x5A
    // filling.
    EXPECT_EQ(std::string((const char *)row + 8 + strlen(c.kept), 8 - strlen(c.kept)),
              std::string(8 - strlen(c.kept), '\0'))
        << "the rest of the field is zero";
  }

  // Stored longer than its field (written by another program), read back through a select.
  ASSERT_EQ(rowdb_exec(&h_,
                       "INSERT INTO PARAM (id, name, value) VALUES (1, 'n', 'a' || "
                       "replace(hex(zeroblob(100)), '00', '\xe2\x82\xac'))",
                       nullptr, nullptr),
            0);
  void *rows = nullptr;
  int count = 0;
  // A limit and offset of 0 select every row; CountSelectLimitOffset shows how other values act.
  ASSERT_EQ(rowdb_select(&h_, "PARAM", nullptr, &rows, &count, 0, 0), 0);
  ASSERT_EQ(count, 1);
  std::string want = "a";
  // 1 + 84 × 3 = 253 bytes fit into the 255 usable bytes of value; an 85th character would end at
  // byte 256, so the cut goes before it.
  for (int i = 0; i < 84; i++) want += "\xe2\x82\xac";  // 253 of the field's 255 bytes
  EXPECT_EQ(std::string(static_cast<ParamRow *>(rows)->value), want);
  free(rows);

  // A deciphered password longer than its field.
  WideRow w = {};
  // 57 ASCII bytes, then two 3-byte characters up to 63 bytes, then a third up to 66, well under
  // the 512-byte password field.
  std::string password = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstu";  // 57
  password += "\xe2\x82\xac\xe2\x82\xac";                                              // 63
  password += "\xe2\x82\xac";
  ASSERT_LT(password.size(), sizeof w.password);
  strcpy(w.password, password.c_str());
  char out[2050];
  ASSERT_EQ(rowdb_format_value(&kWide.columns[6], &w, out, sizeof(out), 0), 0);
  // The formatted literal is 'PWD: followed by digits and a closing apostrophe; skipping the 5
  // leading characters and dropping 6 in all leaves only the digits that rowdb_pwd_decrypt takes.
  std::string digits(out + 5, strlen(out) - 6);
  char field[64];
  int size = (int)sizeof field;
  // With a 64-byte field, 63 bytes of text fit: the 57 ASCII bytes and two whole characters,
  // ending exactly at 63, while the third character is dropped.
  ASSERT_EQ(rowdb_pwd_decrypt(digits.c_str(), field, &size), 0);
  EXPECT_EQ(std::string(field), password.substr(0, 63));
  // With a size of 62 there is room for 61 bytes: 57 + 3 = 60 fits, but the second character would
  // end at 63, so 60 bytes are kept.
  size = 62;
  ASSERT_EQ(rowdb_pwd_decrypt(digits.c_str(), field, &size), 0);
  EXPECT_EQ(std::string(field), password.substr(0, 60));
}

TEST_F(RowdbTest, PasswordColumnFormatsAndParsesBack) {
  // Each length, from the empty password to the 511 bytes a 512-byte field holds with its NUL,
  // must survive format and parse. The parse gets the literal without its surrounding apostrophes,
  // as a value read from the database.
  for (size_t len : {0u, 1u, 63u, 223u, 224u, 225u, 511u}) {
    WideRow w = {};
    for (size_t i = 0; i < len; i++) w.password[i] = (char)('a' + i % 26);
    std::string plain = w.password;
    char out[2050];
    ASSERT_EQ(rowdb_format_value(&kWide.columns[6], &w, out, sizeof(out), 0), 0) << len;
    std::string literal = out;
    ASSERT_EQ(literal.substr(0, 5), "'PWD:");
    WideRow r;
    memset(&r, 0x5A, sizeof(r));
    rowdb_parse_value(&kWide, &r, "password", literal.substr(1, literal.size() - 2).c_str());
    EXPECT_EQ(std::string(r.password), plain) << len;
  }
  // A key the cipher cannot use makes formatting a password fail with 1, and so makes the insert
  // of a row with a password column fail too.
  setenv("ORVO_PWD_KEY", "short", 1);
  WideRow w = {};
  strcpy(w.password, "x");
  char out[2050];
  EXPECT_EQ(rowdb_format_value(&kWide.columns[6], &w, out, sizeof(out), 0), 1)
      << "an unusable key writes no password";
  EXPECT_EQ(rowdb_insert(&h_, "WIDE", &w, nullptr), 1);
}

// The first insert stores a known enciphered password, whose stored text is kept to compare after
// the refused writes.
TEST_F(RowdbTest, PasswordFieldWithoutItsNulIsNotWritten) {
  WideRow kept = {};
  kept.id = 5;
  strcpy(kept.password, "kept");
  ASSERT_EQ(rowdb_insert(&h_, "WIDE", &kept, nullptr), 0);
  const std::string stored = Query("SELECT password FROM WIDE WHERE id=5");

  WideRow full = {};
  full.id = 5;
  // All 512 bytes are 'x', with no NUL anywhere in the field.
  memset(full.password, 'x', sizeof(full.password));
  char out[2050];
  // Without a NUL inside the field the password is refused, and the update and the insert built
  // from the same row fail with it: the table keeps one row and its old password.
  EXPECT_EQ(rowdb_format_value(&kWide.columns[6], &full, out, sizeof(out), 0), 1);
  EXPECT_EQ(rowdb_update(&h_, "WIDE", &full), 1);
  full.id = 6;
  EXPECT_EQ(rowdb_insert(&h_, "WIDE", &full, nullptr), 1);
  EXPECT_EQ(Query("SELECT count(*) FROM WIDE"), "1");
  EXPECT_EQ(Query("SELECT password FROM WIDE WHERE id=5"), stored);

  // With the NUL in the last byte the field holds a 511-byte password, which formats.
  full.password[sizeof(full.password) - 1] = '\0';  // the longest password a field holds
  EXPECT_EQ(rowdb_format_value(&kWide.columns[6], &full, out, sizeof(out), 0), 0);
}

// The checked parse returns 1 only for a value of the enciphered form that cannot be deciphered,
// such as "PWD:zz" or a bare "PWD:", and leaves the password field empty then. Plain text, an
// empty or null value and the all-zero form give 0. A different column, or an unknown one, leaves
// the password untouched.
TEST_F(RowdbTest, CheckedParseReportsAPasswordThatCannotBeDeciphered) {
  WideRow w = {};
  strcpy(w.password, "secret");
  char out[2050];
  ASSERT_EQ(rowdb_format_value(&kWide.columns[6], &w, out, sizeof(out), 0), 0);
  const std::string good = std::string(out).substr(1, strlen(out) - 2);
  const std::string zero_form = "PWD:" + std::string(512, '0');
  struct Case {
    const char *column, *text;
    int rc;
    const char *password;
  } cases[] = {
      {"password", good.c_str(), 0, "secret"},
      {"password", "plain text", 0, "plain text"},
      {"password", "", 0, ""},
      {"password", nullptr, 0, ""},
      {"password", zero_form.c_str(), 0, ""},
      {"password", "PWD:zz", 1, ""},
      {"password", "PWD:", 1, ""},
      {"note", "PWD:zz", 0, "secret"},
      {"no_such_column", "PWD:zz", 0, "secret"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + (c.text ? c.text : "NULL"));
    // Every case starts from a zeroed row holding "secret", so the expected password shows what
    // the parse wrote into the field.
    memset(&w, 0, sizeof(w));
    strcpy(w.password, "secret");
    EXPECT_EQ(rowdb_parse_value_checked(&kWide, &w, c.column, c.text), c.rc);
    EXPECT_STREQ(w.password, c.password);
  }
}

// Runs one disabled test of this binary in a child process of its own: OpenSSL's providers are
// loaded once per process, so only a fresh process can start without single DES.
void RunAlone(const char *test) {
  // The child is this same test binary, found through /proc/self/exe, run with a filter naming one
  // test and the flag that lets a disabled test run.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  // posix_spawn takes non-const argument strings, so the std::string buffers are passed writable
  // and stay alive until the spawn returns.
  char *argv[] = {&exe[0], &filter[0], &disabled[0], nullptr};
  std::string log = (fs::temp_directory_path() / "rowdb_test_child.XXXXXX").string();
  // mkstemp replaces the trailing XXXXXX in place and opens the file; both of the child's standard
  // output and standard error are redirected into it, so its gtest report can be read back.
  int fd = mkstemp(&log[0]);
  ASSERT_GE(fd, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  // Starts at -1, which WIFEXITED does not read as a normal exit, so a spawn that failed is never
  // taken for a child that passed.
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  std::string out = orvo_test::read_file(log);
  unlink(log.c_str());
  // The assertion comes after the log is read and removed, so a failed spawn leaves no temporary
  // file behind.
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Besides a zero exit status, the child's report must show that exactly the one filtered test
  // ran and passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(RowdbTest, WithoutSingleDesNoPasswordIsWrittenOrImported) {
  RunAlone("RowdbTest.DISABLED_WithoutSingleDes");
}

// Only in a fresh process (RunAlone): the legacy provider cannot be loaded.
TEST_F(RowdbTest, DISABLED_WithoutSingleDes) {
  // Points OpenSSL's module search at a directory that does not exist, before any cipher is used
  // in this fresh process, so the provider holding single DES cannot be loaded.
  setenv("OPENSSL_MODULES", "/nonexistent", 1);
  ASSERT_EQ(rowdb_pwd_cipher_usable(), 0);

  WideRow w = {};
  w.id = 3;  // the empty password: the all-zero form needs no cipher, but is refused too
  char out[2050];
  // The empty password is refused too: the format, the insert and so the table all stay without a
  // row.
  EXPECT_EQ(rowdb_format_value(&kWide.columns[6], &w, out, sizeof(out), 0), 1);
  EXPECT_EQ(rowdb_insert(&h_, "WIDE", &w, nullptr), 1);
  EXPECT_EQ(Query("SELECT count(*) FROM WIDE"), "0");
  // A row stored past the layer, holding an enciphered password, so the update below has something
  // to refuse to overwrite.
  ASSERT_EQ(rowdb_exec(&h_, "INSERT INTO WIDE (id, password) VALUES (3, 'PWD:709CBD8EC7C2FB1E')",
                       nullptr, nullptr),
            0);
  strcpy(w.password, "new");
  // The refused update leaves the stored password text exactly as it was.
  EXPECT_EQ(rowdb_update(&h_, "WIDE", &w), 1);
  EXPECT_EQ(Query("SELECT password FROM WIDE"), "PWD:709CBD8EC7C2FB1E");

  // Outside the import a value that cannot be deciphered reads as empty.
  char text[64];
  int size = (int)sizeof(text);
  // "secret" under the default key, as the openssl tool enciphers it
  EXPECT_EQ(rowdb_pwd_decrypt("709CBD8EC7C2FB1E", text, &size), 0);
  EXPECT_STREQ(text, "");

  // The import keeps nothing of a file whose password it cannot read.
  orvo_test::write_file("in.xml",
                        "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"1\">\n"
                        "<KX4ServerTable name=\"PARAM\">\n\t<KX4ServerRow>\n"
                        "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n"
                        "\t</KX4ServerRow>\n</KX4ServerTable>\n"
                        "<KX4ServerTable name=\"WIDE\">\n\t<KX4ServerRow>\n"
                        "\t\t<KX4ServerColumn name=\"password\">PWD:709CBD8EC7C2FB1E"
                        "</KX4ServerColumn>\n\t</KX4ServerRow>\n</KX4ServerTable>\n"
                        "</KX4ServerDatabase>\n");
  // The import fails with 1 and keeps none of the file, not even the PARAM row that precedes the
  // unreadable password, and its error names the key variable.
  EXPECT_EQ(rowdb_xml_import(&h_, "in.xml", 0), 1);
  EXPECT_EQ(Query("SELECT count(*) FROM PARAM"), "0");
  EXPECT_NE(std::string(rowdb_last_error()).find("ORVO_PWD_KEY"), std::string::npos);
}

// ---- handle ----

TEST_F(RowdbTest, OpenCreatesTablesInOrderOnce) {
  // The name "test" becomes the path ./test.db in the current directory, and the file exists once
  // the open returns.
  EXPECT_STREQ(h_.file_name, "./test.db");
  EXPECT_EQ(h_.in_memory, 0u);
  EXPECT_EQ(access("test.db", F_OK), 0);
  EXPECT_EQ(Query("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                  "type='table' AND name<>'sqlite_sequence' ORDER BY rowid)"),
            "PARAM,WIDE,REPORT");
  // The journal stays in delete mode and synchronous is 1, which SQLite reads as NORMAL.
  EXPECT_EQ(Query("PRAGMA journal_mode"), "delete") << "the rollback journal is kept";
  EXPECT_EQ(Query("PRAGMA synchronous"), "1");
  AddParam("kept", "1");
  rowdb_close(&h_);
  ASSERT_EQ(rowdb_open(&h_, "test", &kDesc, ROWDB_OPEN_FILE), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM PARAM"), "1");
  // Four tables after a second open: the three described plus sqlite_sequence, which SQLite adds
  // for AUTOINCREMENT; the reopen creates nothing again and keeps the stored row.
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type='table'"), "4");
}

// A table of a described name that already exists is left with its own shape, and an insert, which
// lists values by position, then fails against its single column.
TEST_F(RowdbTest, OpenKeepsForeignTableOfDescribedName) {
  rowdb_close(&h_);
  sqlite3 *db;
  ASSERT_EQ(sqlite3_open("other.db", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE WIDE (x TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(rowdb_open(&h_, "other", &kDesc, ROWDB_OPEN_FILE), 0);
  EXPECT_EQ(Query("SELECT sql FROM sqlite_master WHERE name='WIDE'"), "CREATE TABLE WIDE (x TEXT)");
  WideRow w = {};
  EXPECT_EQ(rowdb_insert(&h_, "WIDE", &w, nullptr), 1) << "positional values do not fit";
}

TEST_F(RowdbTest, OpenInMemoryAndFailures) {
  rowdb_handle m;
  memset(&m, 0x5A, sizeof(m));
  // In memory the name passed is ignored: no file ignored.db is made and the handle's file name is
  // ":memory:".
  ASSERT_EQ(rowdb_open(&m, "ignored", &kDesc, ROWDB_OPEN_MEMORY), 0);
  EXPECT_STREQ(m.file_name, ":memory:");
  EXPECT_EQ(m.in_memory, 1u);
  EXPECT_NE(rowdb_find_table(&m, "REPORT"), nullptr);
  EXPECT_NE(access("ignored.db", F_OK), 0);
  EXPECT_EQ(rowdb_close(&m), 0);

  rowdb_handle f;
  memset(&f, 0x5A, sizeof(f));
  // A failed open sets db and description to null even over a handle full of 0x5A, so closing it,
  // once or twice, is harmless and returns 0.
  EXPECT_EQ(rowdb_open(&f, "no_such_dir/x", &kDesc, ROWDB_OPEN_FILE), 1);
  EXPECT_EQ(f.db, nullptr);
  EXPECT_EQ(f.description, nullptr);
  EXPECT_EQ(rowdb_close(&f), 0);
  EXPECT_EQ(rowdb_close(&f), 0);

  // A table the engine refuses to create fails the open and closes the handle.
  static const rowdb_table bad = {"BAD TABLE", 8, {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY}}};
  static const rowdb_description bad_desc = {"bad", {&kParam, &bad, nullptr}};
  EXPECT_EQ(rowdb_open(&f, "bad", &bad_desc, ROWDB_OPEN_FILE), 1);
  EXPECT_EQ(f.db, nullptr);

  // A close clears db and the file name, and a second close of the same handle still returns 0.
  EXPECT_EQ(rowdb_close(&h_), 0);
  EXPECT_EQ(h_.db, nullptr);
  EXPECT_EQ(h_.file_name[0], '\0');
  EXPECT_EQ(rowdb_close(&h_), 0);
}

// The shared handle keeps SQLite's own mutex, whatever other bits its open flags hold.  A handle
// the data layer opens for one thread of its own (a snapshot, a database being built) has none,
// so that no call takes one, and is otherwise opened as rowdb_open_file opens one.
TEST_F(RowdbTest, OneThreadHandlesTakeNoMutex) {
  EXPECT_NE(sqlite3_db_mutex(h_.db), nullptr);
  rowdb_handle other;
  memset(&other, 0, sizeof(other));
  // Every flag bit except the memory one is set: the handle still opens a file and still has
  // SQLite's mutex.
  ASSERT_EQ(rowdb_open_file(&other, "bits.db", &kDesc, ~ROWDB_OPEN_MEMORY), 0);
  EXPECT_NE(sqlite3_db_mutex(other.db), nullptr);
  EXPECT_EQ(other.in_memory, 0u);
  rowdb_close(&other);

  AddParam("kept", "1");
  rowdb_close(&h_);
  memset(&h_, 0x5A, sizeof(h_));
  ASSERT_EQ(rowdb_open_file_single_thread(&h_, "./test.db", &kDesc), 0);
  EXPECT_EQ(sqlite3_db_mutex(h_.db), nullptr);
  EXPECT_STREQ(h_.file_name, "./test.db");
  EXPECT_EQ(h_.in_memory, 0u);
  EXPECT_EQ(Query("PRAGMA synchronous"), "1");
  AddParam("added", "2");
  {
    // Built on a connection whose mutex is null, the lock has nothing to take, and queries inside
    // its scope still run.
    RowdbConnectionLock nothing_to_take(h_.db);
    EXPECT_EQ(Query("SELECT group_concat(name) FROM (SELECT name FROM PARAM ORDER BY id)"),
              "kept,added");
  }
  rowdb_close(&h_);

  memset(&other, 0x5A, sizeof(other));
  // A fresh file opened this way gets the described tables as well: three plus sqlite_sequence,
  // counted through rowdb_cb_count.
  ASSERT_EQ(rowdb_open_file_single_thread(&other, "fresh.db", &kDesc), 0);
  EXPECT_EQ(sqlite3_db_mutex(other.db), nullptr);
  EXPECT_NE(rowdb_find_table(&other, "REPORT"), nullptr);
  int tables = -1;
  EXPECT_EQ(rowdb_exec(&other, "SELECT count(*) FROM sqlite_master WHERE type='table'",
                       rowdb_cb_count, &tables),
            0);
  EXPECT_EQ(tables, 4);
  rowdb_close(&other);

  // The error is cleared first so the message checked below comes from this open and not from an
  // earlier test step.
  rowdb_clear_error();
  memset(&other, 0x5A, sizeof(other));
  EXPECT_EQ(rowdb_open_file_single_thread(&other, "no_such_dir/x.db", &kDesc), 1);
  EXPECT_EQ(other.db, nullptr);
  EXPECT_EQ(other.description, nullptr);
  EXPECT_NE(std::string(rowdb_last_error()).find("no_such_dir/x.db cannot be opened"),
            std::string::npos)
      << rowdb_last_error();
}

// The handler returns 1 (wait again) for the retry counts 0 to 300 and 0 at 301, so a busy
// database is retried 301 times before SQLite gives up; a sleep of 0 keeps this check fast.
TEST_F(RowdbTest, BusyHandlerCountsTo301Waits) {
  rowdb_busy_sleep_ms = 0;
  EXPECT_EQ(rowdb_busy_handler(nullptr, 0), 1);
  EXPECT_EQ(rowdb_busy_handler(nullptr, 300), 1);
  EXPECT_EQ(rowdb_busy_handler(nullptr, 301), 0);
}

TEST_F(RowdbTest, BusyDatabaseIsWaitedOutThenFails) {
  // A 1 ms sleep brings the 301 waits to about 0.3 s, so both the give-up and the later release
  // can be measured quickly.
  rowdb_busy_sleep_ms = 1;
  sqlite3 *other;
  ASSERT_EQ(sqlite3_open("test.db", &other), SQLITE_OK);
  // The other connection's exclusive transaction blocks every read and write of the handle until
  // it commits.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  ParamRow r = {};
  strcpy(r.name, "n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &r, nullptr), 1) << "gives up after the last wait";
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.301) << "301 waits of at least 1 ms";
  int count = -1;
  // The count fails like the insert and leaves its output at -1.
  EXPECT_EQ(rowdb_count(&h_, "PARAM", nullptr, &count), 1);
  EXPECT_EQ(count, -1);

  // A lock released during the wait is waited out.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &r, nullptr), 0);
  release.join();
  sqlite3_close(other);
}

TEST_F(RowdbTest, ExecAndDatabaseTime) {
  EXPECT_EQ(rowdb_exec(&h_, "SELECT 1", nullptr, nullptr), 0);
  // A callback that stops on the first row and a statement that does not parse both make
  // rowdb_exec return 1.
  EXPECT_EQ(rowdb_exec(&h_, "SELECT 1", FailFirstRow, nullptr), 1);
  EXPECT_EQ(rowdb_exec(&h_, "SELEKT", nullptr, nullptr), 1);
  int now = 0;
  // The database's clock must lie within 5 seconds of the local clock.
  ASSERT_EQ(rowdb_db_time(&h_, &now), 0);
  EXPECT_LE(labs((long)time(nullptr) - now), 5L);

  AddParam("a", "1");
  ParamRow r = {};
  // The fill argument pairs the table with one row buffer; rowdb_cb_fill_row writes each result
  // row into that same buffer, so after the ordered select it holds the row of "b".
  rowdb_fill_arg fill = {&kParam, &r};
  AddParam("b", "2");
  EXPECT_EQ(rowdb_exec(&h_, "SELECT * FROM PARAM ORDER BY id", rowdb_cb_fill_row, &fill), 0);
  EXPECT_STREQ(r.name, "b") << "the last row wins";
  EXPECT_STREQ(r.value, "2");

  rowdb_close(&h_);
  now = 77;
  // On a closed handle the time call returns 1 and leaves the output as it was.
  EXPECT_EQ(rowdb_db_time(&h_, &now), 1);
  EXPECT_EQ(now, 77);
  EXPECT_EQ(rowdb_exec(&h_, "SELECT 1", nullptr, nullptr), 1);
}

// Every way an END can fail to commit gives 1, says why and leaves no transaction open.
TEST_F(RowdbTest, EndTransactionReportsEveryEndThatDidNotCommit) {
  // A 1 ms sleep keeps the busy case short: its END is retried until the handler gives up before
  // it is refused.
  rowdb_busy_sleep_ms = 1;
  sqlite3 *other;
  ASSERT_EQ(sqlite3_open("test.db", &other), SQLITE_OK);
  // The setup makes each way to fail reachable: foreign keys on with a deferred reference from
  // child to parent, and a trigger that rolls back the whole transaction when PARAM gets the name
  // 'gone'.
  ASSERT_EQ(rowdb_exec(&h_,
                       "PRAGMA foreign_keys = ON; CREATE TABLE parent (id PRIMARY KEY); "
                       "CREATE TABLE child (p REFERENCES parent (id) DEFERRABLE INITIALLY "
                       "DEFERRED); CREATE TRIGGER tr BEFORE INSERT ON PARAM WHEN "
                       "NEW.name = 'gone' BEGIN SELECT RAISE(ROLLBACK, 'gone'); END",
                       nullptr, nullptr),
            0);
  enum Form { COMMITS, READER, DEFERRED_KEY, ROLLED_BACK_BEFORE, COMMIT_HOOK, NOT_BEGUN };
  struct {
    const char *what;
    Form form;
    int result;
    const char *reason;  // in the last error
  } cases[] = {
      {"commits", COMMITS, 0, ""},
      {"another connection reads: refused, still open", READER, 1, "busy"},
      {"a deferred constraint: refused, still open", DEFERRED_KEY, 1, "constraint"},
      {"SQLite rolled back by itself before the END", ROLLED_BACK_BEFORE, 1, "rolled"},
      {"SQLite rolled back at the END", COMMIT_HOOK, 1, "constraint"},
      {"no transaction open", NOT_BEGUN, 1, "rolled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(rowdb_exec(&h_, "DELETE FROM PARAM; DELETE FROM child", nullptr, nullptr), 0);
    EXPECT_EQ(rowdb_in_transaction(&h_), 0);
    if (c.form != NOT_BEGUN) {
      ASSERT_EQ(rowdb_exec(&h_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
      EXPECT_EQ(rowdb_in_transaction(&h_), 1);
      AddParam("kept", "1");
      EXPECT_EQ(rowdb_changes(&h_), 1);
    }
    switch (c.form) {
      case READER:
        // The other connection holds a read transaction on the file, so a commit in
        // rollback-journal mode, which needs the file to itself, is refused as busy.
        ASSERT_EQ(
            sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM WIDE", nullptr, nullptr, nullptr),
            SQLITE_OK);
        break;
      case DEFERRED_KEY:
        // Row 9 names no parent row; the deferred key is checked only at the commit, which it
        // makes fail.
        ASSERT_EQ(rowdb_exec(&h_, "INSERT INTO child VALUES (9)", nullptr, nullptr), 0);
        break;
      case ROLLED_BACK_BEFORE:
        // The trigger's ROLLBACK ends the transaction before the END is run, so the END finds no
        // transaction of its own.
        EXPECT_EQ(rowdb_exec(&h_, "INSERT INTO PARAM (name) VALUES ('gone')", nullptr, nullptr), 1);
        break;
      case COMMIT_HOOK:
        // A commit hook returning nonzero turns the commit into a rollback.
        sqlite3_commit_hook(
            h_.db, [](void *) { return 1; }, nullptr);
        break;
      default:
        break;
    }
    rowdb_clear_error();
    // Each case must end with no transaction open, the inserted row kept only when the result is
    // 0, and a one-line error that contains the case's reason.
    EXPECT_EQ(rowdb_end_transaction(&h_), c.result);
    // The hook is removed and the other connection's read transaction is closed at once, so
    // neither carries into the next case.
    sqlite3_commit_hook(h_.db, nullptr, nullptr);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    EXPECT_EQ(rowdb_in_transaction(&h_), 0);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM PARAM"), c.result == 0 ? "1" : "0");
    EXPECT_NE(std::string(rowdb_last_error()).find(c.reason), std::string::npos)
        << rowdb_last_error();
    EXPECT_EQ(strchr(rowdb_last_error(), '\n'), nullptr);
  }
  sqlite3_close(other);

  rowdb_close(&h_);
  // On a closed handle the END fails, and the transaction and change queries answer 0.
  EXPECT_EQ(rowdb_end_transaction(&h_), 1);
  EXPECT_EQ(rowdb_in_transaction(&h_), 0);
  EXPECT_EQ(rowdb_changes(&h_), 0);
}

// ---- insert and update ----

TEST_F(RowdbTest, StatementTextsAreExact) {
  Trace();
  ParamRow r = {};
  strcpy(r.name, "log_level");
  strcpy(r.value, "3");
  ASSERT_EQ(rowdb_insert(&h_, "PARAM", &r, nullptr), 0);
  // Id 2 is not the id the insert got, and the update of an id that no row holds still returns 0,
  // as InsertAndUpdateStoreDatabaseTimeAndQuotes also shows.
  r.id = 2;
  ASSERT_EQ(rowdb_update(&h_, "PARAM", &r), 0);
  int count;
  rowdb_cond *conds = nullptr;
  ASSERT_EQ(rowdb_cond_add(&conds, "name", "log_level", ROWDB_EQ), 0);
  ASSERT_EQ(rowdb_count(&h_, "PARAM", conds, &count), 0);
  void *rows = nullptr;
  ASSERT_EQ(rowdb_select_where(&h_, "PARAM", nullptr, &rows, &count, 10, 20, "name='x'"), 0);
  rowdb_cond *by_id = nullptr;
  ASSERT_EQ(rowdb_cond_add(&by_id, "id", "1", ROWDB_EQ), 0);
  ASSERT_EQ(rowdb_select_where(&h_, "PARAM", by_id, &rows, &count, 0, 0, "name='x'"), 0);
  ASSERT_EQ(rowdb_delete(&h_, "PARAM", conds), 0);
  ASSERT_EQ(rowdb_delete_all(&h_, "PARAM"), 0);
  rowdb_cond_free(conds);
  rowdb_cond_free(by_id);
  StopTrace();
  // The id-0 insert is preceded by the largest-id query; values are quoted even for the integer
  // id; a condition list comes before the extra WHERE text, joined by AND; and a positive limit
  // adds LIMIT and OFFSET.
  std::vector<std::string> expect = {
      // The id the database will pick must fit the row buffer: asked before an insert of id 0.
      "SELECT max(coalesce((SELECT max(rowid) FROM \"PARAM\"), 0), coalesce((SELECT seq FROM "
      "sqlite_sequence WHERE name='PARAM'), 0))",
      "INSERT INTO PARAM VALUES ( NULL, 'log_level', '3')",
      "UPDATE PARAM SET name='log_level', value='3' WHERE id=2",
      "SELECT COUNT(*) FROM PARAM WHERE name='log_level'",
      "SELECT * FROM PARAM WHERE name='x' LIMIT 10 OFFSET 20",
      "SELECT * FROM PARAM WHERE id='1' AND name='x'",
      "DELETE FROM PARAM WHERE name='log_level'",
      "DELETE FROM PARAM",
  };
  EXPECT_EQ(trace_, expect);
}

TEST_F(RowdbTest, InsertIds) {
  ParamRow r = {};
  strcpy(r.name, "assigned");
  // The out-parameter may point into the row itself: the new id 1 lands in r.id.
  ASSERT_EQ(rowdb_insert(&h_, "PARAM", &r, &r.id), 0);
  EXPECT_EQ(r.id, 1) << "the new id lands in the row's own id word";

  ParamRow s = {};
  strcpy(s.name, "elsewhere");
  int new_id = 0;
  ASSERT_EQ(rowdb_insert(&h_, "PARAM", &s, &new_id), 0);
  EXPECT_EQ(new_id, 2);
  // With a separate out-parameter the row's own id word is left at 0.
  EXPECT_EQ(s.id, 0);

  ParamRow e = {};
  e.id = 7;
  strcpy(e.name, "seven");
  ASSERT_EQ(rowdb_insert(&h_, "PARAM", &e, &new_id), 0);
  EXPECT_EQ(new_id, 7);
  strcpy(e.name, "seven again");
  new_id = -3;
  // A second insert of id 7 fails, and the out-parameter keeps its previous value.
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &e, &new_id), 1) << "duplicate id";
  EXPECT_EQ(new_id, -3);

  ParamRow u = {};
  strcpy(u.name, "seven");  // UNIQUE
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &u, &u.id), 1);
  // A conflict on the UNIQUE name fails the insert, and the row's own id, used as the
  // out-parameter, stays 0.
  EXPECT_EQ(u.id, 0) << "a failed insert leaves the row's id alone";

  ParamRow n = {};
  strcpy(n.name, "no out-param");
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &n, nullptr), 0);
  // The next id picked after the explicit 7 is 8, one past the largest id stored.
  EXPECT_EQ(Query("SELECT id FROM PARAM WHERE name='no out-param'"), "8");
}

TEST_F(RowdbTest, InsertReportsRowidZeroAndLow32Bits) {
  // A statement that succeeds without storing a row leaves the fresh connection's rowid at 0.
  ASSERT_EQ(rowdb_exec(&h_,
                       "CREATE TRIGGER skip BEFORE INSERT ON PARAM "
                       "BEGIN SELECT RAISE(IGNORE); END",
                       nullptr, nullptr),
            0);
  ParamRow r = {};
  strcpy(r.name, "ignored");
  int new_id = -1;
  // RAISE(IGNORE) lets the statement succeed without storing a row: the layer still reports
  // failure, but only after writing the rowid it read, 0 on this fresh connection, to the
  // out-parameter.
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &r, &new_id), 1);
  EXPECT_EQ(new_id, 0) << "rowid 0 is stored before the failure is reported";
  ASSERT_EQ(rowdb_exec(&h_, "DROP TRIGGER skip", nullptr, nullptr), 0);
}

TEST_F(RowdbTest, NoIdTheDatabasePicksPassesTheRowBuffersBound) {
  // Ids stored by hand at or past 2147483647 (an imported row, another program).  A table
  // without AUTOINCREMENT takes the lowest id no row has; an AUTOINCREMENT table never gives an
  // id twice, so it is full, as SQLite's own tables are at their bound, and stores nothing.
  struct Case {
    const char *setup;
    const char *table;
    int expected_id;  // 0: the insert fails
  } cases[] = {
      {"INSERT INTO REPORT (id) VALUES (2147483647)", "REPORT", 1},
      {"INSERT INTO REPORT (id) VALUES (1), (2), (4), (4294967301)", "REPORT", 3},
      {"INSERT INTO REPORT (id) VALUES (2147483646)", "REPORT", 2147483647},
      {"INSERT INTO PARAM VALUES (2147483647, 'big', '')", "PARAM", 0},
      {"INSERT INTO PARAM VALUES (4294967301, 'big', '')", "PARAM", 0},
      {"INSERT INTO PARAM VALUES (5, 'small', ''); UPDATE sqlite_sequence SET seq=99999999999 "
       "WHERE name='PARAM'",
       "PARAM", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setup);
    // Emptying sqlite_sequence too resets PARAM's counter, so each case sees only what its own
    // setup stored.
    ASSERT_EQ(rowdb_exec(&h_, "DELETE FROM PARAM; DELETE FROM REPORT; DELETE FROM sqlite_sequence",
                         nullptr, nullptr),
              0);
    ASSERT_EQ(rowdb_exec(&h_, c.setup, nullptr, nullptr), 0);
    const std::string before = Query(std::string("SELECT count(*) FROM ") + c.table);
    ParamRow p = {};
    strcpy(p.name, "new");
    ReportRow *report = static_cast<ReportRow *>(calloc(1, sizeof(ReportRow)));
    void *row = std::string(c.table) == "PARAM" ? static_cast<void *>(&p) : report;
    int new_id = -1;
    rowdb_clear_error();
    int rc = rowdb_insert(&h_, c.table, row, &new_id);
    // The out-parameter is separate from the row, and the row's id stays 0 whether the insert
    // succeeds or not.
    EXPECT_EQ(rowdb_get32(row, ROWDB_ID_OFFSET), 0) << "the caller's id stays as it was";
    free(report);
    if (c.expected_id == 0) {
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(new_id, -1);
      EXPECT_EQ(Query(std::string("SELECT count(*) FROM ") + c.table), before);
      EXPECT_EQ(std::string(rowdb_last_error()),
                "No row can be added to PARAM: its ids have reached 2147483647");
    } else {
      EXPECT_EQ(rc, 0) << rowdb_last_error();
      EXPECT_EQ(new_id, c.expected_id);
      EXPECT_EQ(Query(std::string("SELECT count(*) FROM REPORT WHERE id=") +
                      std::to_string(c.expected_id)),
                "1");
    }
  }
}

// The id-0 insert reads the largest id with a statement it keeps: right after the insert it holds
// no read lock, so another connection commits at once (rollback journal) and checkpoints the
// whole log (WAL), with no wait for a lock.
TEST_F(RowdbTest, AnIdZeroInsertLeavesNoReadLockBehind) {
  // The other connection has no busy handler, so any lock the handle kept after its insert would
  // make the other's write or checkpoint fail at once.
  struct Case {
    const char *journal_mode;
    const char *other;  // what the other connection runs at once
  } cases[] = {
      {"DELETE", "INSERT INTO REPORT (id) VALUES (1000)"},
      {"WAL", "INSERT INTO REPORT (id) VALUES (1000); PRAGMA wal_checkpoint(TRUNCATE)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.journal_mode);
    ASSERT_EQ(rowdb_exec(&h_, (std::string("PRAGMA journal_mode=") + c.journal_mode).c_str(),
                         nullptr, nullptr),
              0);
    ASSERT_EQ(rowdb_exec(&h_, "DELETE FROM PARAM; DELETE FROM REPORT", nullptr, nullptr), 0);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open("test.db", &other), SQLITE_OK);  // no busy handler: a lock fails it
    for (const char *table : {"PARAM", "REPORT"}) {
      SCOPED_TRACE(table);
      // Removes the row the other connection added in the previous round, so its insert of id 1000
      // does not conflict.
      ASSERT_EQ(rowdb_exec(&h_, "DELETE FROM REPORT WHERE id=1000", nullptr, nullptr), 0);
      ParamRow p = {};
      snprintf(p.name, sizeof p.name, "n%s", table);
      ReportRow *report = static_cast<ReportRow *>(calloc(1, sizeof(ReportRow)));
      void *row = std::string(table) == "PARAM" ? static_cast<void *>(&p) : report;
      int id = 0;
      EXPECT_EQ(rowdb_insert(&h_, table, row, &id), 0) << rowdb_last_error();
      free(report);
      EXPECT_GT(id, 0);
      char *err = nullptr;
      EXPECT_EQ(sqlite3_exec(other, c.other, nullptr, nullptr, &err), SQLITE_OK)
          << (err ? err : "");
      sqlite3_free(err);
      int log = -1, checkpointed = -1;
      if (std::string(c.journal_mode) == "WAL") {
        EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log,
                                            &checkpointed),
                  SQLITE_OK);
        EXPECT_EQ(log, 0) << "the whole log was checkpointed and truncated";
      }
    }
    EXPECT_EQ(sqlite3_close(other), SQLITE_OK);
  }
  ASSERT_EQ(rowdb_exec(&h_, "PRAGMA journal_mode=DELETE", nullptr, nullptr), 0);
}

// The statements an id-0 insert keeps are finalized by the close: the connection really closes
// (a WAL-mode file loses its log, no descriptor stays on the file), and a handle opened again
// picks its ids afresh.
TEST_F(RowdbTest, CloseReleasesTheFileAfterIdZeroInserts) {
  // Counts this process's descriptors that resolve to the file; the error_code overloads keep a
  // descriptor that closes during the walk from throwing.
  auto descriptors_on = [](const fs::path &file) {
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code ec2;
      if (fs::equivalent(fs::read_symlink(e.path(), ec2), file, ec2) && !ec2) n++;
    }
    return n;
  };
  const fs::path file = fs::absolute("test.db");
  ASSERT_EQ(rowdb_exec(&h_, "PRAGMA journal_mode=WAL", nullptr, nullptr), 0);
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE(round);
    // The ids 1, 2 and 3 over three opens show that the reopened handle reads the largest id
    // afresh instead of reusing a counter from before the close.
    EXPECT_EQ(AddParam(("p" + std::to_string(round)).c_str(), "1"), round);
    ReportRow *report = static_cast<ReportRow *>(calloc(1, sizeof(ReportRow)));
    int id = 0;
    EXPECT_EQ(rowdb_insert(&h_, "REPORT", report, &id), 0);
    EXPECT_EQ(id, round);
    free(report);
    EXPECT_GT(descriptors_on(file), 0);
    EXPECT_EQ(rowdb_close(&h_), 0);
    EXPECT_EQ(descriptors_on(file), 0) << "the connection was left open";
    // The last connection to a WAL database removes the log on close, so the file's absence shows
    // that no statement kept the connection open.
    EXPECT_FALSE(fs::exists("test.db-wal")) << "the last close removes the log";
    ASSERT_EQ(rowdb_open(&h_, "test", &kDesc, ROWDB_OPEN_FILE), 0);
  }
}

TEST_F(RowdbTest, InsertAndUpdateStoreDatabaseTimeAndQuotes) {
  WideRow w = {};
  w.timestamp = 12345;
  strcpy(w.note, "a\"b");
  int wid = 0;
  ASSERT_EQ(rowdb_insert(&h_, "WIDE", &w, &wid), 0);  // packed row: its id word may be unaligned
  w.id = wid;
  // The double quote in the caller's note becomes an apostrophe during the insert, while the
  // timestamp field keeps 12345 and the database stores its own clock as an integer.
  EXPECT_STREQ(w.note, "a'b");
  EXPECT_EQ(+w.timestamp, 12345);
  EXPECT_EQ(Query("SELECT note FROM WIDE"), "a'b");
  long stored = atol(Query("SELECT timestamp FROM WIDE").c_str());
  EXPECT_LE(labs((long)time(nullptr) - stored), 5L);
  EXPECT_EQ(Query("SELECT typeof(timestamp) FROM WIDE"), "integer");

  strcpy(w.note, "c\"d\"");
  w.timestamp = 1;
  // An update also replaces the time with the database clock, ignoring the 1 in the row.
  ASSERT_EQ(rowdb_update(&h_, "WIDE", &w), 0);
  EXPECT_STREQ(w.note, "c'd'");
  EXPECT_EQ(Query("SELECT note FROM WIDE"), "c'd'");
  stored = atol(Query("SELECT timestamp FROM WIDE").c_str());
  EXPECT_LE(labs((long)time(nullptr) - stored), 5L);

  WideRow zero = {};
  strcpy(zero.note, "nobody");
  // Neither id 0 nor the absent id 99 is an error: the update returns 0 and no row takes the note
  // "nobody".
  EXPECT_EQ(rowdb_update(&h_, "WIDE", &zero), 0) << "id 0 matches no row";
  zero.id = 99;
  EXPECT_EQ(rowdb_update(&h_, "WIDE", &zero), 0) << "an absent id is no failure";
  EXPECT_EQ(Query("SELECT count(*) FROM WIDE WHERE note='nobody'"), "0");
}

TEST_F(RowdbTest, WrongTableAndClosedHandle) {
  Trace();
  ParamRow r = {};
  strcpy(r.name, "x\"");
  int id = -1;
  // A table name in the wrong case fails before any statement is prepared, so the trace stays
  // empty and the double quote in the row is not replaced.
  EXPECT_EQ(rowdb_insert(&h_, "param", &r, &id), 1);
  EXPECT_EQ(id, -1);
  EXPECT_STREQ(r.name, "x\"") << "the row is untouched before the look-up succeeds";
  EXPECT_EQ(rowdb_update(&h_, "Param", &r), 1);
  EXPECT_TRUE(trace_.empty());
  StopTrace();

  rowdb_close(&h_);
  void *rows = (void *)&r;
  int count = -5;
  rowdb_cond *c = nullptr;
  rowdb_cond_add(&c, "id", "1", ROWDB_EQ);
  // Every operation on the closed handle returns 1, with the select's rows pointer and count left
  // as they were.
  EXPECT_EQ(rowdb_insert(&h_, "PARAM", &r, &id), 1);
  EXPECT_EQ(rowdb_update(&h_, "PARAM", &r), 1);
  EXPECT_EQ(rowdb_count(&h_, "PARAM", nullptr, &count), 1);
  EXPECT_EQ(rowdb_select(&h_, "PARAM", nullptr, &rows, &count, 0, 0), 1);
  EXPECT_EQ(rowdb_delete(&h_, "PARAM", c), 1);
  EXPECT_EQ(rowdb_delete_all(&h_, "PARAM"), 1);
  EXPECT_EQ(rows, (void *)&r);
  EXPECT_EQ(count, -5);
  rowdb_cond_free(c);
}

// Every write that the database refuses leaves its reason, and a ROLLBACK run after it (also
// one that fails, as none is open any more) keeps that reason.
TEST_F(RowdbTest, EveryRefusedWriteSaysWhyAndARollbackKeepsIt) {
  AddParam("kept", "1");
  // The triggers refuse every insert, update and delete on PARAM with ABORT, while the one row
  // added before them stays.
  ASSERT_EQ(rowdb_exec(&h_,
                       "CREATE TRIGGER no_insert BEFORE INSERT ON PARAM BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END; "
                       "CREATE TRIGGER no_update BEFORE UPDATE ON PARAM BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END; "
                       "CREATE TRIGGER no_delete BEFORE DELETE ON PARAM BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END",
                       nullptr, nullptr),
            0);
  // A single equality condition on name, built in one call and freed after all the cases.
  rowdb_cond *kept = rowdb_eq_condition("name", "kept");
  ASSERT_NE(kept, nullptr);
  ParamRow row = {};
  snprintf(row.name, sizeof row.name, "kept");
  struct {
    const char *what;
    std::function<int()> write;
    const char *reason;
  } cases[] = {
      {"insert",
       [&] {
         row.id = 0;
         return rowdb_insert(&h_, "PARAM", &row, nullptr);
       },
       "No row can be added to PARAM: constraint failed"},
      {"update",
       [&] {
         row.id = 1;
         return rowdb_update(&h_, "PARAM", &row);
       },
       "No row of PARAM can be changed: constraint failed"},
      {"delete", [&] { return rowdb_delete(&h_, "PARAM", kept); },
       "No row can be deleted from PARAM: constraint failed"},
      {"delete all", [&] { return rowdb_delete_all(&h_, "PARAM"); },
       "No row can be deleted from PARAM: constraint failed"},
      {"exec", [&] { return rowdb_exec(&h_, "DELETE FROM PARAM", nullptr, nullptr); },
       "A statement cannot be run: constraint failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each write is tried outside a transaction and inside one; the reason reported is the failure
    // kind, "constraint failed", not the trigger's own message text.
    for (bool in_transaction : {false, true}) {
      rowdb_clear_error();
      if (in_transaction) {
        ASSERT_EQ(rowdb_exec(&h_, "BEGIN TRANSACTION", nullptr, nullptr), 0);
      }
      EXPECT_EQ(c.write(), 1);
      EXPECT_STREQ(rowdb_last_error(), c.reason);
      if (in_transaction) {
        // The first ROLLBACK ends the open transaction; the second has none to end and fails, yet
        // the last error still holds the write's reason.
        EXPECT_EQ(rowdb_exec(&h_, "ROLLBACK TRANSACTION", nullptr, nullptr), 0);
        EXPECT_EQ(rowdb_exec(&h_, "ROLLBACK TRANSACTION", nullptr, nullptr), 1) << "none open";
        EXPECT_STREQ(rowdb_last_error(), c.reason);
      }
    }
  }
  rowdb_cond_free(kept);
  EXPECT_EQ(Query("SELECT count(*) FROM PARAM"), "1");
}

TEST_F(RowdbTest, WidestValuesRoundTrip) {
  WideRow w = {};
  w.tiny = -128;
  w.small = -32768;
  w.big = INT64_MIN;
  w.num = INT_MAX;
  // 4095 apostrophes and 511 password bytes fill both fields to their last byte before the NUL.
  memset(w.note, '\'', 4095);
  memset(w.password, 'p', 511);
  int wid = 0;
  ASSERT_EQ(rowdb_insert(&h_, "WIDE", &w, &wid), 0);  // packed row: its id word may be unaligned
  w.id = wid;

  void *rows = nullptr;
  int count = 0;
  ASSERT_EQ(rowdb_select(&h_, "WIDE", nullptr, &rows, &count, 0, 0), 0);
  ASSERT_EQ(count, 1);
  WideRow *got = (WideRow *)rows;
  // A selected row has row_size 0: the select fills the described columns, and row_size is not one
  // of them.
  EXPECT_EQ(+got->row_size, 0u);
  EXPECT_EQ(+got->id, +w.id);
  EXPECT_EQ(+got->tiny, -128);
  EXPECT_EQ(+got->small, -32768);
  EXPECT_EQ(+got->big, INT64_MIN);
  EXPECT_EQ(+got->num, INT_MAX);
  EXPECT_EQ(std::string(got->note), std::string(4095, '\''));
  EXPECT_EQ(std::string(got->password), std::string(511, 'p'));
  // The stored password is 1028 characters long, beginning with "PWD:".
  EXPECT_EQ(Query("SELECT substr(password,1,4) || length(password) FROM WIDE"), "PWD:1028");
  free(rows);

  w.big = INT64_MAX;
  memset(w.note, '"', 4095);
  ASSERT_EQ(rowdb_update(&h_, "WIDE", &w), 0);
  ASSERT_EQ(rowdb_select(&h_, "WIDE", nullptr, &rows, &count, 0, 0), 0);
  got = (WideRow *)rows;
  EXPECT_EQ(+got->big, INT64_MAX);
  // An update turns the 4095 double quotes into apostrophes as well, so the text read back is the
  // same as before.
  EXPECT_EQ(std::string(got->note), std::string(4095, '\''));
  free(rows);

  // A full REPORT row: four 1999-character bodies, with apostrophes.
  ReportRow rep = {};
  for (int b = 0; b < 4; b++) {
    // Each 1999-character body has an apostrophe at every third position, so each body's literal
    // has to hold doubled apostrophes without losing any character.
    for (int i = 0; i < 1999; i++) rep.body[b][i] = (char)(i % 3 == 0 ? '\'' : 'a' + b);
  }
  ASSERT_EQ(rowdb_insert(&h_, "REPORT", &rep, &rep.id), 0);
  rep.body[2][0] = 'Z';
  ASSERT_EQ(rowdb_update(&h_, "REPORT", &rep), 0);
  ASSERT_EQ(rowdb_select(&h_, "REPORT", nullptr, &rows, &count, 0, 0), 0);
  ASSERT_EQ(count, 1);
  ReportRow *r = (ReportRow *)rows;
  for (int b = 0; b < 4; b++) EXPECT_EQ(std::string(r->body[b]), std::string(rep.body[b])) << b;
  free(rows);
}

// Four threads share one handle, inserting 50 rows each; every insert must report the id of its
// own row, checked by selecting that id and comparing the name, with no failed call and 200 rows
// in all.
TEST_F(RowdbTest, ConcurrentInsertsReportTheirOwnIds) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([this, t, &bad] {
      for (int i = 0; i < 50; i++) {
        ParamRow r = {};
        snprintf(r.name, sizeof(r.name), "t%d-%d", t, i);
        int id = 0;
        if (rowdb_insert(&h_, "PARAM", &r, &id) != 0) {
          bad++;
          continue;
        }
        rowdb_cond *c = nullptr;
        std::string ids = std::to_string(id);
        rowdb_cond_add(&c, "id", ids.c_str(), ROWDB_EQ);
        void *rows = nullptr;
        int n = 0;
        if (rowdb_select(&h_, "PARAM", c, &rows, &n, 0, 0) != 0 || n != 1 ||
            strcmp(((ParamRow *)rows)->name, r.name) != 0) {
          bad++;
        }
        free(rows);
        rowdb_cond_free(c);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM PARAM"), "200");
}

// ---- conditions, count, select, delete ----

TEST_F(RowdbTest, ConditionsInOrderWithApostrophes) {
  // With ids 1, 2 and 3 these rows make the counts below: id >= 2 counts 2 and id < 10 counts 3.
  AddParam("O'Brien", "x");
  AddParam("OBrien", "y");
  AddParam("c", "z");
  rowdb_cond *c = nullptr;
  ASSERT_EQ(rowdb_cond_add(&c, "name", "O'Brien", ROWDB_EQ), 0);
  ASSERT_EQ(rowdb_cond_add(&c, "id", "0", ROWDB_GT), 0);
  ASSERT_EQ(rowdb_cond_add(&c, "id", "1", ROWDB_LE), 0);
  // Conditions stay in the order they were added: the third added is the second after the head.
  ASSERT_STREQ(c->next->next->column, "id");
  Trace();
  void *rows = nullptr;
  int count = 0;
  ASSERT_EQ(rowdb_select(&h_, "PARAM", c, &rows, &count, 0, 0), 0);
  StopTrace();
  ASSERT_EQ(trace_.size(), 1u);
  // Each value is quoted, even numbers, with its apostrophes doubled, and the conditions are
  // joined by AND in list order.
  EXPECT_EQ(trace_[0], "SELECT * FROM PARAM WHERE name='O''Brien' AND id>'0' AND id<='1'");
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(((ParamRow *)rows)->name, "O'Brien");
  free(rows);
  rowdb_cond_free(c);

  struct Case {
    const char *column;
    const char *value;
    unsigned op;
    int count;
  } cases[] = {
      {"id", "2", ROWDB_EQ, 1},        {"id", "2", ROWDB_GT, 1}, {"id", "2", ROWDB_GE, 2},
      {"id", "2", ROWDB_LT, 1},        {"id", "2", ROWDB_LE, 2}, {"id", "10", ROWDB_LT, 3},
      {"name", "nobody", ROWDB_EQ, 0},
  };
  for (const Case &k : cases) {
    rowdb_cond *one = nullptr;
    ASSERT_EQ(rowdb_cond_add(&one, k.column, k.value, k.op), 0);
    int n = -1;
    EXPECT_EQ(rowdb_count(&h_, "PARAM", one, &n), 0);
    EXPECT_EQ(n, k.count) << k.column << " op " << k.op << " " << k.value;
    rowdb_cond_free(one);
  }

  rowdb_cond *bad = nullptr;
  // The add accepts an operator it does not know, but count, select and delete refuse the list
  // with 1, run no statement and leave the outputs alone.
  ASSERT_EQ(rowdb_cond_add(&bad, "id", "1", 5), 0);
  Trace();
  int n = -1;
  rows = (void *)&n;
  EXPECT_EQ(rowdb_count(&h_, "PARAM", bad, &n), 1);
  EXPECT_EQ(rowdb_select(&h_, "PARAM", bad, &rows, &n, 0, 0), 1);
  EXPECT_EQ(rowdb_delete(&h_, "PARAM", bad), 1);
  EXPECT_TRUE(trace_.empty());
  EXPECT_EQ(n, -1);
  rowdb_cond_free(bad);
  // Freeing a null list is allowed.
  rowdb_cond_free(nullptr);
}

TEST_F(RowdbTest, CountSelectLimitOffset) {
  int n = -1;
  ASSERT_EQ(rowdb_count(&h_, "PARAM", nullptr, &n), 0);
  EXPECT_EQ(n, 0);
  void *rows = (void *)&n;
  int count = -1;
  // A select that finds nothing sets rows to null and count to 0, replacing the values passed in.
  ASSERT_EQ(rowdb_select(&h_, "PARAM", nullptr, &rows, &count, 0, 0), 0);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(count, 0);
  for (int i = 1; i <= 5; i++) AddParam(("p" + std::to_string(i)).c_str(), "v");

  struct Case {
    int limit, offset;
    std::vector<int> ids;
  } cases[] = {
      {0, 0, {1, 2, 3, 4, 5}},
      {0, 5, {1, 2, 3, 4, 5}},
      {-1, 2, {1, 2, 3, 4, 5}},
      {2, 0, {1, 2}},
      {2, 1, {2, 3}},
      {3, -4, {1, 2, 3}},
      {10, 4, {5}},
      {2, 9, {}},
  };
  for (const Case &k : cases) {
    rows = (void *)&n;
    count = -1;
    ASSERT_EQ(rowdb_select(&h_, "PARAM", nullptr, &rows, &count, k.limit, k.offset), 0);
    std::vector<int> ids;
    for (int i = 0; i < count; i++) ids.push_back(((ParamRow *)rows)[i].id);
    EXPECT_EQ(ids, k.ids) << "limit " << k.limit << " offset " << k.offset;
    if (k.ids.empty()) {
      EXPECT_EQ(rows, nullptr);
    }
    // The block is freed only when the select replaced the sentinel pointer.
    if (rows != (void *)&n) free(rows);
  }

  ASSERT_EQ(rowdb_select_where(&h_, "PARAM", nullptr, &rows, &count, 0, 0, "name='p3'"), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(((ParamRow *)rows)->id, 3);
  free(rows);

  rows = (void *)&n;
  count = -1;
  // Text that does not parse fails the select with 1 and leaves rows and count as they were.
  EXPECT_EQ(rowdb_select_where(&h_, "PARAM", nullptr, &rows, &count, 0, 0, "nonsense((("), 1);
  EXPECT_EQ(rows, (void *)&n);
  EXPECT_EQ(count, -1);
}

// A call log of a real installation holds millions of rows: the select's block must grow in
// large steps (one realloc per row copies the whole block each time, which never ends under the
// sanitizers and is slow without them).
TEST_F(RowdbTest, LargeSelectComesBackWholeAndInOrder) {
  const int kRows = 200000;
  // A recursive query stores 200000 rows in one statement, each with id i and name "p" followed by
  // i.
  ASSERT_EQ(
      rowdb_exec(&h_,
                 ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRows) +
                  ") INSERT INTO PARAM (id, name, value) SELECT i, 'p' || i, i FROM n")
                     .c_str(),
                 nullptr, nullptr),
      0);
  void *rows = nullptr;
  int count = 0;
  ASSERT_EQ(rowdb_select(&h_, "PARAM", nullptr, &rows, &count, 0, 0), 0);
  ASSERT_EQ(count, kRows);
  const ParamRow *r = (const ParamRow *)rows;
  // Spot checks at the start, near 1000, on both sides of 65536 and at the last row show that
  // every row keeps its place.
  for (int i : {0, 1, 2, 3, 4, 1000, 65535, 65536, kRows - 1}) {
    EXPECT_EQ(r[i].id, i + 1);
    EXPECT_EQ(std::string(r[i].name), "p" + std::to_string(i + 1));
  }
  free(rows);
}

// A hosting process may hand the collector a block that holds exactly `count` rows, as the
// contract allows: every row must grow it by one row, never write past it.
TEST_F(RowdbTest, CollectorGrowsACallersExactBlockByOneRowPerRow) {
  const size_t kSize = sizeof(ParamRow);
  ParamRow *start = (ParamRow *)malloc(3 * kSize);
  ASSERT_NE(start, nullptr);
  for (int i = 0; i < 3; i++) {
    memset(&start[i], 0, kSize);
    start[i].id = i + 1;
  }
  // A context with an exact block of three rows and a count of 3; the collector appends after the
  // rows already counted.
  rowdb_exec_ctx ctx = {&kParam, start, 3, nullptr};
  for (int id = 4; id <= 6; id++) {
    std::string id_text = std::to_string(id), name = "p" + id_text;
    char *values[] = {&id_text[0], &name[0], nullptr};
    // The value of the third column is null, which the collector stores as an empty text.
    char *names[] = {(char *)"id", (char *)"name", (char *)"value"};
    ASSERT_EQ(rowdb_cb_collect_row(&ctx, 3, values, names), 0);
    ASSERT_EQ(ctx.count, id);
    // After each row the block must hold at least count rows, so a block that was exactly full
    // grows before the new row is written.
    EXPECT_GE(malloc_usable_size(ctx.rows), (size_t)id * kSize) << "the block did not grow";
  }
  const ParamRow *rows = (const ParamRow *)ctx.rows;
  for (int i = 0; i < 6; i++) EXPECT_EQ(rows[i].id, i + 1);
  EXPECT_STREQ(rows[5].name, "p6");
  EXPECT_EQ(rows[5].value[0], '\0');
  free(ctx.rows);
}

TEST_F(RowdbTest, SqlNullReadsAsZeroOrEmpty) {
  // Only note is given, as NULL; the id is picked and every other column is left NULL.
  ASSERT_EQ(rowdb_exec(&h_, "INSERT INTO WIDE (note) VALUES (NULL)", nullptr, nullptr), 0);
  void *rows = nullptr;
  int count = 0;
  ASSERT_EQ(rowdb_select(&h_, "WIDE", nullptr, &rows, &count, 0, 0), 0);
  ASSERT_EQ(count, 1);
  WideRow *w = (WideRow *)rows;
  EXPECT_EQ(+w->id, 1);
  EXPECT_EQ(+w->big, 0);
  EXPECT_EQ(+w->timestamp, 0);
  EXPECT_EQ(w->note[0], 0);
  EXPECT_EQ(w->password[0], 0);
  free(rows);
}

TEST_F(RowdbTest, Delete) {
  AddParam("a", "1");
  AddParam("b", "2");
  // Without a condition the delete refuses with 1 and removes nothing; rowdb_delete_all is the
  // call that empties a table.
  EXPECT_EQ(rowdb_delete(&h_, "PARAM", nullptr), 1) << "never without a condition";
  rowdb_cond *c = nullptr;
  rowdb_cond_add(&c, "name", "nobody", ROWDB_EQ);
  // A condition that matches no row is no failure.
  EXPECT_EQ(rowdb_delete(&h_, "PARAM", c), 0);
  rowdb_cond_free(c);
  c = nullptr;
  rowdb_cond_add(&c, "id", "1", ROWDB_EQ);
  EXPECT_EQ(rowdb_delete(&h_, "PARAM", c), 0);
  rowdb_cond_free(c);
  EXPECT_EQ(Query("SELECT group_concat(name) FROM PARAM"), "b");
  EXPECT_EQ(rowdb_delete_all(&h_, "PARAM"), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM PARAM"), "0");
  // An unknown table fails delete_all with 1.
  EXPECT_EQ(rowdb_delete_all(&h_, "NOPE"), 1);
}

// Every key a scan gives, a page of `limit` at a time, joined with ',' ("<failed>" on failure).
std::string ScanAll(RowdbRefScan *scan, int limit) {
  // Stops at the first empty page, at a failure, or after 100 pages, and checks that no page gives
  // more than limit ids.
  std::string out;
  std::vector<int64_t> ids;
  for (int pages = 0; pages < 100; pages++) {
    if (scan->next(limit, &ids) != 0) return "<failed>";
    if (ids.empty()) break;
    EXPECT_LE((int)ids.size(), limit);
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  }
  return out;
}

TEST_F(RowdbTest, RefScanFindsEveryValueThatNamesNoRow) {
  // PARAM keys 1 and 5000000000 (which no 32-bit value can name); WIDE.num holds every kind of
  // value a reference may hold.
  ASSERT_EQ(rowdb_exec(&h_, "INSERT INTO PARAM (id, name) VALUES (1, 'a'), (5000000000, 'b')",
                       nullptr, nullptr),
            0);
  // WIDE ids with their num: -4 and 1 name PARAM row 1; 2 holds 0; 3 NULL; 4 a 2 with no PARAM
  // row; 5 a text; 6 the 64-bit PARAM key; 7 a real; 8 a blob; 9 and 10 texts stored as 1;
  // 9000000000 a 2. Only 9000000000 needs a 64-bit id to report.
  ASSERT_EQ(rowdb_exec(&h_,
                       "INSERT INTO WIDE (id, num) VALUES (-4, 1), (1, 1), (2, 0), (3, NULL), "
                       "(4, 2), (5, 'abc'), (6, 5000000000), (7, 2.5), (8, X'01'), (9, '1'), "
                       "(10, ' 1'), (9000000000, 2)",
                       nullptr, nullptr),
            0);
  const struct {
    int zero_is_missing;
    int limit;
    const char *ids;
  } cases[] = {{0, 1000, "3,4,5,6,7,8,9000000000"},  // '1' and ' 1' are stored as 1
               {1, 1000, "2,3,4,5,6,7,8,9000000000"},
               {1, 2, "2,3,4,5,6,7,8,9000000000"},  // pages of two go on where they stopped
               {1, 1, "2,3,4,5,6,7,8,9000000000"}};
  for (const auto &c : cases) {
    // Column of the scanned table, table whose keys it must name, and whether 0 counts as naming
    // no row.
    RowdbRefCheck check = {"num", &kParam, c.zero_is_missing};
    RowdbRefScan scan;
    ASSERT_EQ(scan.start(&h_, &kWide, &check, 1), 0);
    EXPECT_EQ(ScanAll(&scan, c.limit), c.ids) << c.zero_is_missing << " " << c.limit;
  }
  // Two columns: a row is found when either may name no row (here its own id, 0 missing).
  const RowdbRefCheck two[] = {{"num", &kParam, 0}, {"id", &kParam, 1}};
  RowdbRefScan scan;
  ASSERT_EQ(scan.start(&h_, &kWide, two, 2), 0);
  // Row 9 is found although its num names row 1: its own id 9 names no PARAM row. Only row 1, with
  // num 1 and id 1, passes both checks.
  EXPECT_EQ(ScanAll(&scan, 3), "-4,2,3,4,5,6,7,8,9,10,9000000000");
}

TEST_F(RowdbTest, RefScanRefusesWhatItCannotCheckAndReportsAFailedQuery) {
  static const rowdb_table no_key = {"NOKEY", 8, {{"x", ROWDB_INT, 4, 4, 0}}};
  RowdbRefScan scan;
  const RowdbRefCheck refused[] = {{"tiny", &kParam, 0},  // not 4 bytes
                                   {"note", &kParam, 0},  // not INT
                                   {"nosuch", &kParam, 0},
                                   {"num", &no_key, 0},  // no key to name
                                   {"num", nullptr, 0}};
  // Each refused check makes the start fail with 1: a column that is not 4 bytes, one that is not
  // INT, an unknown column, a referenced table without a key, and no table at all.
  for (const RowdbRefCheck &c : refused) EXPECT_EQ(scan.start(&h_, &kWide, &c, 1), 1) << c.column;
  std::vector<int64_t> ids = {7};
  // A scan that never started reports success and clears the ids passed in.
  EXPECT_EQ(scan.next(10, &ids), 0);  // a scan that never started finds nothing
  EXPECT_TRUE(ids.empty());

  RowdbRefCheck check = {"num", &kParam, 0};
  ASSERT_EQ(rowdb_exec(&h_, "INSERT INTO WIDE (id, num) VALUES (1, 5)", nullptr, nullptr), 0);
  ASSERT_EQ(scan.start(&h_, &kWide, &check, 1), 0);
  // Dropping the scanned table after the start makes the next page fail with 1.
  ASSERT_EQ(rowdb_exec(&h_, "DROP TABLE WIDE", nullptr, nullptr), 0);
  EXPECT_EQ(scan.next(10, &ids), 1);
  ASSERT_EQ(rowdb_exec(&h_, "DROP TABLE PARAM", nullptr, nullptr), 0);
  // Once the referenced table is gone the start itself fails, since it cannot read the keys to
  // compare against.
  EXPECT_EQ(scan.start(&h_, &kWide, &check, 1), 1);  // the referenced keys cannot be read
}

}  // namespace
