/*
** Record store: maps fixed-layout row buffers onto SQLite tables described by static schema
** records; SQL for insert, update, select, count and delete; condition lists; enciphered
** password columns; whole-database export to and import from XML.
**
** Results: 0 for success and 1 for failure unless a comment says otherwise.
*/
#ifndef ORVO_ROWDB_H
#define ORVO_ROWDB_H

#include <stdint.h>
#include <stddef.h>

#include "libwrap/libwrap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* Column types (values are part of the schema tables). */
enum {
  ROWDB_INT = 0,  /* signed little-endian integer of 1, 2, 4 or 8 bytes */
  ROWDB_TEXT = 1, /* NUL-terminated text, zero-padded */
  ROWDB_TIME = 2, /* signed 32-bit seconds since 1970 UTC; written as the database's time */
  ROWDB_PWD = 3   /* NUL-terminated plain-text password; stored enciphered as "PWD:" + hex */
};

/* Column flags. */
enum {
  ROWDB_PRIMARY_KEY = 0x02,
  ROWDB_UNIQUE = 0x04,
  ROWDB_AUTOINCREMENT = 0x10
};

typedef struct rowdb_column {
  char name[64];   /* SQL column name; an empty name ends a table's column list */
  uint32_t type;   /* ROWDB_INT .. ROWDB_PWD */
  int32_t offset;  /* byte offset inside the row buffer */
  int32_t size;    /* byte size of the value (texts: whole field, NUL included) */
  uint32_t flags;  /* ROWDB_PRIMARY_KEY | ROWDB_UNIQUE | ROWDB_AUTOINCREMENT */
} rowdb_column;

/* Largest column count of any table (SCHEDULER has 59) plus the terminating empty record. */
#define ROWDB_MAX_COLUMNS 64

typedef struct rowdb_table {
  char name[64];                            /* SQL table name */
  uint32_t row_size;                        /* size of the row buffer, row_size word included */
  rowdb_column columns[ROWDB_MAX_COLUMNS];  /* in SQL order, ended by an empty name */
} rowdb_table;

/* Largest table count of any description (config has 30) plus the terminating NULL. */
#define ROWDB_MAX_TABLES 40

typedef struct rowdb_description {
  char name[64];                               /* "config", "runtime_db"; informational */
  const rowdb_table *tables[ROWDB_MAX_TABLES]; /* creation order, ended by NULL */
} rowdb_description;

/* One open database.  The record belongs to its caller; rowdb_open fills it and rowdb_close
** empties it. */
typedef struct rowdb_handle {
  struct sqlite3 *db;                     /* NULL while not open */
  const rowdb_description *description;  /* NULL while not open */
  char file_name[256];                    /* "./<name>.db" or ":memory:" */
  libwrap_mutex lock;                     /* held by rowdb_insert around INSERT + rowid read */
  uint32_t in_memory;                     /* 1 when opened in memory; informational */
} rowdb_handle;

/* Every row buffer starts with these two words. */
typedef struct rowdb_row_header {
  uint32_t row_size;
  int32_t id;
} rowdb_row_header;

/* ---------------------------------------------------------------------------------------
** Values, handle, password cipher, inserting, updating, conditions, selecting, deleting.
** ------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------
** XML export and import; copying a database file.
** ------------------------------------------------------------------------------------- */


#ifdef __cplusplus
}
#endif

#endif /* ORVO_ROWDB_H */
