/*
** What the files of the XML export and import share, and nothing else includes: the element keys
** and the texts the writer builds from them, the five escapes, the output stream of the export
** and the line reader of the import.
*/
#ifndef ORVO_ROWDB_XML_PRIVATE_H
#define ORVO_ROWDB_XML_PRIVATE_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "rowdb/rowdb_private.h"

/* ---- the element keys ----
**
** The reader classifies a line by the first of these keys found anywhere in it; the writer's
** lines are built from the same texts, so that what is written is always what is read. */
#define ROWDB_XML_ELEMENT_DATABASE "KX4ServerDatabase"
#define ROWDB_XML_ELEMENT_TABLE "KX4ServerTable"
#define ROWDB_XML_ELEMENT_ROW "KX4ServerRow"
#define ROWDB_XML_ELEMENT_COLUMN "KX4ServerColumn"

#define ROWDB_XML_KEY_COLUMN "<" ROWDB_XML_ELEMENT_COLUMN " name=\""
#define ROWDB_XML_KEY_ROW "<" ROWDB_XML_ELEMENT_ROW ">"
#define ROWDB_XML_KEY_ROW_END "</" ROWDB_XML_ELEMENT_ROW ">"
#define ROWDB_XML_KEY_TABLE "<" ROWDB_XML_ELEMENT_TABLE " name=\""
#define ROWDB_XML_KEY_TABLE_END "</" ROWDB_XML_ELEMENT_TABLE ">"
#define ROWDB_XML_KEY_DATABASE "<" ROWDB_XML_ELEMENT_DATABASE " version=\""
#define ROWDB_XML_KEY_DECLARATION "<?xml version=\""
#define ROWDB_XML_KEY_DATABASE_END "</" ROWDB_XML_ELEMENT_DATABASE ">"
/* Ends a column line; the reader takes a value up to its '<' and needs no key for it. */
#define ROWDB_XML_COLUMN_CLOSE "</" ROWDB_XML_ELEMENT_COLUMN ">"
/* Closes the attribute of a table or column start tag. */
#define ROWDB_XML_ATTR_CLOSE "\">"

/* The writer's texts, one element per line.  A table's start line is ROWDB_XML_KEY_TABLE, the
** name and ROWDB_XML_WRITE_TABLE_NAME_END; a column line ROWDB_XML_WRITE_COLUMN, the name,
** ROWDB_XML_ATTR_CLOSE, the value and ROWDB_XML_WRITE_COLUMN_END. */
#define ROWDB_XML_WRITE_HEAD \
  ROWDB_XML_KEY_DECLARATION "1.0\"?>\n" ROWDB_XML_KEY_DATABASE "%d" ROWDB_XML_ATTR_CLOSE "\n\n"
#define ROWDB_XML_WRITE_TABLE_NAME_END ROWDB_XML_ATTR_CLOSE "\n"
#define ROWDB_XML_WRITE_TABLE_END ROWDB_XML_KEY_TABLE_END "\n\n"
#define ROWDB_XML_WRITE_ROW "\t" ROWDB_XML_KEY_ROW "\n"
#define ROWDB_XML_WRITE_ROW_END "\t" ROWDB_XML_KEY_ROW_END "\n"
#define ROWDB_XML_WRITE_COLUMN "\t\t" ROWDB_XML_KEY_COLUMN
#define ROWDB_XML_WRITE_COLUMN_END ROWDB_XML_COLUMN_CLOSE "\n"
#define ROWDB_XML_WRITE_TAIL ROWDB_XML_KEY_DATABASE_END "\n"

namespace rowdb_xml {

/* The line that ends the database is a kind of the import's own: rowdb_xml_classify_line reports
** it as ROWDB_XML_OTHER. */
constexpr int kDatabaseEnd = ROWDB_XML_OTHER + 1;

/* The five escapes, the only change made to a value: the writer replaces each character by its
** entity, the reader tries the entities in this order at each '&'.  None is the beginning of
** another, so at most one can match. */
struct Entity {
  const char *text;
  size_t len;
  char ch;
};
inline constexpr Entity kEntities[] = {
    {"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&#10;", 5, '\n'}};
inline constexpr size_t kLongestEntity = 6;

/* Each entity is an '&' and a ';' around its length of text, and the longest of them takes
** kLongestEntity bytes: the writer sizes its buffers by it. */
constexpr bool entities_are_well_formed() {
  size_t longest = 0;
  for (const Entity &e : kEntities) {
    size_t n = 0;
    while (e.text[n] != '\0') n++;
    if (n != e.len || e.text[0] != '&' || e.text[n - 1] != ';') return false;
    if (n > longest) longest = n;
  }
  return longest == kLongestEntity;
}
static_assert(entities_are_well_formed(), "the entities' lengths match their texts");

/* ---- the export's output (rowdb_xml_output.cpp) ---- */

/* A write-only file stream that the caller formats into directly: room() gives memory for the
** next bytes, commit() says how far it was filled.  It writes on the caller's thread, a chunk
** at a time, and starts each chunk's write-back to the disk.  A write error or exhausted memory
** fails every later room() and the close.  One thread at a time. */
class OutputStream {
 public:
  /* Creates `path`, or truncates it when it exists (mode 0666 less the umask); NULL when the file
  ** or the stream cannot be made. */
  static std::unique_ptr<OutputStream> open(const char *path);
  /* Writes to the caller's open file `fd` from its offset, through a descriptor of its own that
  ** close() closes; `fd` stays open. */
  static std::unique_ptr<OutputStream> open_fd(int fd);
  ~OutputStream();
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;

  /* At least `n` bytes to fill, valid until the next call; NULL once the stream failed. */
  char *room(size_t n);
  /* The bytes of the last room() up to `end` are the stream's next bytes. */
  void commit(const char *end);
  bool failed() const { return error_ != 0; }
  /* Writes what is left and closes the file: true when every byte was written; false with errno
  ** set otherwise.  The destructor closes a stream left open. */
  bool close();

 private:
  explicit OutputStream(int fd);
  static std::unique_ptr<OutputStream> adopt(int fd);
  /* Writes the chunk's bytes and starts their write-back: false once the stream failed. */
  bool flush();

  int fd_;
  off_t at_ = -1; /* the file offset of the chunk's first byte; -1 where there is none */
  std::unique_ptr<char[]> chunk_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  int error_ = 0; /* errno of the first failure */
  bool closed_ = false;
  bool ok_at_close_ = false;
};

/* ---- the import's line reader (rowdb_xml_reader.cpp) ---- */

/* What the import takes from one line: its kind (ROWDB_XML_* or kDatabaseEnd), the name
** attribute of a column or table line and the element text of a column line, unescaped and cut
** to what the column can hold (NULL when missing), and the column of the table that name names
** (NULL when none; a value is kept only for a column).  The texts belong to the reader and last
** until it reads the next line. */
struct LineParts {
  int kind;
  const std::string *name;
  const std::string *value;
  const rowdb_column *column;
};

/* Reads the file `f` in blocks of `block` bytes and classifies each line in pieces as they pass,
** so that no line is ever held whole: one trailing "\n" and then one trailing "\r" end a line,
** and 0x1A is an ordinary byte.  No writer puts a NUL byte in a file: every block is searched for
** one as it is read, and once one was found no line is read any more.  With convert_ansi a line
** that is not strict UTF-8 is read as text of the legacy code page.  One thread at a time; `f`
** stays the caller's. */
class LineReader {
 public:
  LineReader(FILE *f, int convert_ansi, size_t block);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  /* 0 with the next line's parts in *parts, 1 at the end of the file, 2 on a read error or when
  ** a line needs converting and cannot be converted, 3 once the file showed a NUL byte (the
  ** lines of the block that held it are not read).  Values are kept only for the columns of
  ** `table` (none when NULL), and of each only what rowdb_parse_value reads. */
  int next(const rowdb_table *table, LineParts *parts);

  /* Reads the rest of the file without reading its lines: 0 when it holds no NUL byte, 2 on a
  ** read error, 3 when it, or what was read before, held one.  No line can be read after it. */
  int rest();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rowdb_xml

#endif /* ORVO_ROWDB_XML_PRIVATE_H */
