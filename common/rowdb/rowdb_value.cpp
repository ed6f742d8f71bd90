/*
** Column values of the record store: finding a table descriptor, the value one column of a row
** buffer gives a statement and its SQL literal, storing a text value from SQLite into a column,
** the CREATE TABLE text of a descriptor, the two SQL quotings (literal and identifier), and the
** one builder of an INSERT's list of formatted values, for rowdb_insert.  The XML import binds
** the same values to a prepared statement.  Literals are built in std::string, so no column
** value of any size is refused for want of buffer space; rowdb_format_value keeps its
** caller-sized form.
*/
#include "rowdb/rowdb_private.h"

#include <limits.h>
#include <string.h>

#include <new>
#include <string>

#include <sqlite3.h>

#include "platform/platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "row buffers hold little-endian integers and are read with memcpy");
static_assert(sizeof(rowdb_row_header) == 8, "every row starts with row_size and id");

namespace {

/* Signed value of an integer field of width 1, 2, 4 or 8 at any alignment.  0 on success, 1 for
** another width. */
int read_int(const unsigned char *p, int size, long long *value) {
  switch (size) {
    case 1:
      *value = rowdb_get<int8_t>(p, 0);
      return 0;
    case 2:
      *value = rowdb_get<int16_t>(p, 0);
      return 0;
    case 4:
      *value = rowdb_get<int32_t>(p, 0);
      return 0;
    case 8:
      *value = rowdb_get<int64_t>(p, 0);
      return 0;
    default:
      return 1;
  }
}

/* Stores `text`'s decimal value, saturated to the field's range, into a field of width 1, 2, 4 or
** 8 (other widths stay zero). */
void write_int(unsigned char *p, int size, const char *text) {
  if (size == 8) {
    rowdb_put<int64_t>(p, 0, platform_atoll_sat(text));
    return;
  }
  long long v = platform_atoi_sat(text);
  if (size == 4) {
    rowdb_put<int32_t>(p, 0, (int32_t)v);
  } else if (size == 2) {
    rowdb_put<int16_t>(p, 0, (int16_t)(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v));
  } else if (size == 1) {
    rowdb_put<int8_t>(p, 0, (int8_t)(v < INT8_MIN ? INT8_MIN : v > INT8_MAX ? INT8_MAX : v));
  }
}

const char *type_word(uint32_t type) {
  switch (type) {
    case ROWDB_INT:
    case ROWDB_TIME:
      return "INTEGER";
    case ROWDB_TEXT:
      return "TEXT";
    case ROWDB_PWD:
      return "PWD";
    default:
      return nullptr;
  }
}

}  // namespace

size_t rowdb_text_fit(const char *text, size_t room) {
  const size_t len = strnlen(text, room + ROWDB_TEXT_CUT_LOOKAHEAD);
  if (len <= room) return len;
  const unsigned char *p = (const unsigned char *)text;
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  /* A byte cut is a cut between characters unless a continuation byte follows it. */
  if (!continuation(p[room])) return room;
  size_t lead = room;
  while (lead > 0 && room - lead < ROWDB_TEXT_CUT_LOOKAHEAD && continuation(p[lead - 1])) lead--;
  if (lead == 0 || continuation(p[--lead])) return room;
  const size_t n = p[lead] >= 0xF0 ? 4 : p[lead] >= 0xE0 ? 3 : p[lead] >= 0xC0 ? 2 : 1;
  if (lead + n <= room || lead + n > len) return room;
  /* The character must be whole and well formed, and the text before it UTF-8. */
  platform_utf8_check check;
  platform_utf8_check_init(&check);
  platform_utf8_check_piece(&check, text + lead, n);
  if (!platform_utf8_check_strict(&check)) return room;
  platform_utf8_check_init(&check);
  platform_utf8_check_piece(&check, text, lead);
  return platform_utf8_check_strict(&check) ? lead : room;
}

const rowdb_table *rowdb_description_table(const rowdb_description *desc, const char *name) {
  if (desc == nullptr || name == nullptr) return nullptr;
  for (int i = 0; i < ROWDB_MAX_TABLES && desc->tables[i] != nullptr; i++) {
    if (strcmp(desc->tables[i]->name, name) == 0) return desc->tables[i];
  }
  return nullptr;
}

const rowdb_table *rowdb_find_table(const rowdb_handle *h, const char *name) {
  return h != nullptr ? rowdb_description_table(h->description, name) : nullptr;
}

const rowdb_column *rowdb_find_column(const rowdb_table *table, const char *name) {
  if (table == nullptr || name == nullptr) return nullptr;
  return rowdb_column_named(*table, name);
}

void rowdb_append_quoted(std::string *out, const char *text, size_t len) {
  out->push_back('\'');
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\'') out->push_back('\'');
    out->push_back(text[i]);
  }
  out->push_back('\'');
}

void rowdb_append_identifier(std::string *out, const char *name) {
  out->push_back('"');
  for (const char *p = name; *p; p++) {
    if (*p == '"') out->push_back('"');
    out->push_back(*p);
  }
  out->push_back('"');
}

int rowdb_column_value(const rowdb_column *col, void *row, int import_mode, std::string *texts,
                       RowdbValue *out) {
  unsigned char *field = (unsigned char *)row + col->offset;
  try {
    switch (col->type) {
      case ROWDB_INT: {
        long long v;
        if (read_int(field, col->size, &v)) return 1;
        out->kind =
            v == 0 && (col->flags & ROWDB_PRIMARY_KEY) ? RowdbValue::kNull : RowdbValue::kInteger;
        out->integer = v;
        return 0;
      }
      case ROWDB_TEXT: {
        /* Stored texts never hold a double quote: the row itself keeps the replacement. */
        char *text = (char *)field;
        size_t len = strnlen(text, (size_t)col->size);
        for (char *q = (char *)memchr(text, '"', len); q != nullptr;
             q = (char *)memchr(q + 1, '"', len - (size_t)(q + 1 - text)))
          *q = '\'';
        out->kind = RowdbValue::kText;
        out->offset = texts->size();
        out->length = len;
        texts->append(text, len);
        return 0;
      }
      case ROWDB_TIME: {
        if (!import_mode) {
          out->kind = RowdbValue::kNow;
          return 0;
        }
        long long v;
        if (read_int(field, col->size, &v)) return 1;
        out->kind = RowdbValue::kInteger;
        out->integer = v;
        return 0;
      }
      case ROWDB_PWD: {
        size_t len = strnlen((const char *)field, (size_t)col->size);
        /* A field filled to its end holds no whole password: never store it as another one.
        ** Otherwise the field itself is the password's NUL-terminated text. */
        if (len == (size_t)col->size) return 1;
        char hex[ROWDB_PWD_HEX_MAX + 1];
        int hex_size = (int)sizeof(hex);
        if (rowdb_pwd_encrypt((const char *)field, hex, &hex_size)) return 1;
        out->kind = RowdbValue::kText;
        out->offset = texts->size();
        texts->append("PWD:");
        texts->append(hex);
        out->length = texts->size() - out->offset;
        return 0;
      }
      default:
        return 1;
    }
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_append_literal(const rowdb_column *col, void *row, int import_mode, std::string *out) {
  try {
    std::string text;
    RowdbValue v;
    if (rowdb_column_value(col, row, import_mode, &text, &v)) return 1;
    switch (v.kind) {
      case RowdbValue::kNull:
        out->append("NULL");
        break;
      case RowdbValue::kInteger:
        out->append(std::to_string(v.integer));
        break;
      case RowdbValue::kText:
        rowdb_append_quoted(out, text.data() + v.offset, v.length);
        break;
      case RowdbValue::kNow:
        out->append("strftime('%s','now')");
        break;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_format_value(const rowdb_column *col, void *row, char *out, int out_size,
                       int import_mode) {
  if (out_size < 2) return 1;
  try {
    std::string literal;
    if (rowdb_append_literal(col, row, import_mode, &literal)) return 1;
    if (literal.size() > (size_t)out_size - 1) return 1;
    memcpy(out, literal.c_str(), literal.size() + 1);
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

void rowdb_parse_value(const rowdb_table *table, void *row, const char *column, const char *text) {
  rowdb_parse_value_checked(table, row, column, text);
}

int rowdb_parse_value_checked(const rowdb_table *table, void *row, const char *column,
                              const char *text, int *kind) {
  if (kind != nullptr) *kind = ROWDB_PWD_NOT_ENCIPHERED;
  if (table == nullptr || row == nullptr || column == nullptr) return 0;
  return rowdb_store_value_checked(rowdb_find_column(table, column), row, text, kind);
}

int rowdb_store_value_checked(const rowdb_column *col, void *row, const char *text, int *kind) {
  if (kind != nullptr) *kind = ROWDB_PWD_NOT_ENCIPHERED;
  if (col == nullptr || row == nullptr || col->size <= 0) return 0;
  unsigned char *field = (unsigned char *)row + col->offset;
  memset(field, 0, (size_t)col->size);
  if (text == nullptr) return 0;
  switch (col->type) {
    case ROWDB_INT:
    case ROWDB_TIME:
      write_int(field, col->size, text);
      break;
    case ROWDB_PWD:
      if (strncmp(text, "PWD:", 4) == 0)
        return rowdb_pwd_decrypt_checked(text + 4, (char *)field, col->size, kind);
      /* A password stored as plain text reads unchanged; its next write enciphers it. */
      /* fall through */
    case ROWDB_TEXT: {
      size_t len = rowdb_text_fit(text, (size_t)col->size - 1);
      memcpy(field, text, len);
      break;
    }
    default:
      break;
  }
  return 0;
}

int rowdb_create_table(rowdb_handle *h, const rowdb_table *table) {
  if (h == nullptr || h->db == nullptr || table == nullptr) return 1;
  try {
    const int ncols = rowdb_column_count(*table);
    if (ncols == 0) return 1;
    std::string sql = "CREATE TABLE ";
    sql += table->name;
    sql += " (";
    for (int i = 0; i < ncols; i++) {
      const rowdb_column *col = &table->columns[i];
      const char *word = type_word(col->type);
      if (word == nullptr) return 1;
      sql += ' ';
      sql += col->name;
      sql += ' ';
      sql += word;
      if (col->flags & ROWDB_PRIMARY_KEY) sql += " PRIMARY KEY ASC";
      if (col->flags & ROWDB_UNIQUE) sql += " UNIQUE";
      if (col->flags & ROWDB_AUTOINCREMENT) sql += " AUTOINCREMENT";
      sql += ',';
    }
    sql.back() = ')';
    return rowdb_sqlite_exec(h->db, sql.c_str(), nullptr, nullptr) == SQLITE_OK ? 0 : 1;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_build_insert_sql(const rowdb_table *table, void *row, int import_mode, std::string *sql) {
  try {
    sql->assign("INSERT INTO ");
    sql->append(table->name);
    sql->append(" VALUES (");
    int failed = 0;
    const int ncols = rowdb_column_count(*table);
    /* Every column is formatted even after a failure, so the quote replacement in the caller's
    ** row happens in full whatever the outcome. */
    for (int i = 0; i < ncols; i++) {
      sql->push_back(' ');
      if (rowdb_append_literal(&table->columns[i], row, import_mode, sql)) failed = 1;
      sql->push_back(',');
    }
    if (failed || ncols == 0) return 1;
    sql->back() = ')';
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}
