/*
** Putting a database built from an XML file in the place of config.db, for the upgrade of the
** open and for the import command: the new database is built in a temporary file and stamped
** with the current schema version, then copied into config.db in one SQLite transaction, so the
** file keeps its inode, owner and mode and a server that has it open sees the new content.  When
** the caller names the snapshot its XML came from, the copy is abandoned if another connection
** committed meanwhile, so no write is lost.  A broken config.db is put right by a rename instead
** (cfgdb_repair.cpp).  The handle of the configuration is its owners' business, never this
** file's.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <string.h>

#include <string>

#include "platform/platform_private.h"

namespace {

/* Whatever version the file carried, the new database is of the current schema; without the
** stamp the next open would upgrade it again. */
bool stamp_version(rowdb_handle *h) {
  rowdb_clear_error();
  if (param_set_int(h, "db_version", CFGDB_DB_VERSION) == 0) return true;
  rowdb_prefix_error("The schema version cannot be written into the new database");
  return false;
}

/* ROWDB_COPY_* of copying `built` into config.db as `options` ask. */
int copy_into_config(CfgdbTempFile *built, const CfgdbReplaceOptions &options) {
  // A damaged file that SQLite's backup would still write over keeps bytes a user may want.
  if (options.repair && rowdb_check_database(CFGDB_CONFIG_FILE) == ROWDB_CHECK_DAMAGED)
    return ROWDB_COPY_UNUSABLE;
  if (options.watched != nullptr) return options.watched->copy_over(built->path());
  return rowdb_copy_database_checked(built->path(), CFGDB_CONFIG_FILE, nullptr);
}

/* Stops a feed when the build ends, however it ends: its writer must not wait for a reader. */
struct FeedStopper {
  RowdbXmlFeed *feed;
  ~FeedStopper() {
    if (feed != nullptr) feed->stop();
  }
};

}  // namespace

int cfgdb_build_from_xml(const char *xml_path, int convert_ansi, CfgdbTempFile *built,
                         RowdbXmlImportSummary *read, RowdbXmlFeed *feed) {
  FeedStopper stopper{feed};
  *read = RowdbXmlImportSummary();
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  // Of config.db's page size, as SQLite copies into a database in WAL mode only pages of its
  // own size, and a database in rollback mode would take the new size.
  const int page_size = rowdb_page_size(CFGDB_CONFIG_FILE);
  bool ok = cfgdb_step_begin(CFGDB_UPGRADE_STEP_OPEN_IMPORT) &&
            built->create_database(CFGDB_CONFIG_FILE) &&
            rowdb_open_file_scratch(&h, built->path(), &cfgdb_description, page_size) == 0;
  cfgdb_step_end(CFGDB_UPGRADE_STEP_OPEN_IMPORT);
  if (!ok) {
    rowdb_close(&h);
    if (rowdb_last_error()[0] == '\0') rowdb_set_error("The new database cannot be made");
    // Its temporary name means nothing to a user: say which file it is.
    const std::string temp = std::string(built->path()) + " cannot be opened: ";
    const std::string why = rowdb_last_error();
    if (why.compare(0, temp.size(), temp) == 0)
      rowdb_set_error("The import cannot make the new database built beside config.db: %s",
                      why.c_str() + temp.size());
    return 1;
  }
  // Rows that the new layout refuses (say, a duplicate in a column now UNIQUE) are left out by
  // the import, and told once the new database is in place; they stay in the XML file.
  rowdb_clear_error();
  int imported = -1;  // not run
  if (cfgdb_step_begin(CFGDB_UPGRADE_STEP_IMPORT))
    imported = feed != nullptr ? rowdb_xml_import_feed(&h, feed, convert_ansi, read)
                               : rowdb_xml_import_summarized(&h, xml_path, convert_ansi, read);
  ok = imported == 0;
  cfgdb_step_end(CFGDB_UPGRADE_STEP_IMPORT);
  const bool refused = imported > 0 && !read->database_failed;
  if (!ok && rowdb_last_error()[0] == '\0' && feed != nullptr) {
    rowdb_set_error("The export cannot be imported");
  } else if (!ok && rowdb_last_error()[0] == '\0') {
    rowdb_set_error("The file %s cannot be imported", xml_path);
  } else if (!ok && read->database_failed) {
    // A refused write is the new database's, not the file's: say which file it is.
    rowdb_prefix_error("The import cannot write the new database built beside config.db");
  }
  if (ok) {
    ok = cfgdb_step_begin(CFGDB_UPGRADE_STEP_STAMP) && stamp_version(&h);
    cfgdb_step_end(CFGDB_UPGRADE_STEP_STAMP);
  }
  rowdb_close(&h);
  return ok ? 0 : refused ? CFGDB_BUILD_REFUSED : 1;
}

void cfgdb_tell_emptied_passwords(const RowdbXmlImportSummary &read) {
  // A few passwords that could not be deciphered were read as empty: the user must know which.
  if (read.passwords_emptied == 0) return;
  std::string line = std::to_string(read.passwords_emptied) +
                     (read.passwords_emptied == 1 ? " password that cannot be deciphered was"
                                                  : " passwords that cannot be deciphered were") +
                     " emptied: ";
  for (size_t i = 0; i < read.tables.size(); i++) line += (i ? ", " : "") + read.tables[i];
  platform_notice(line.c_str());
}

void cfgdb_tell_left_out_rows(const RowdbXmlImportSummary &read, const char *kept_in) {
  // Rows the database refused (a duplicate id, a name made unique, or two made equal by the
  // conversion and the cut) are lost from the configuration: the user must know which.
  int rows = 0;
  std::string tables;
  for (const auto &t : read.rows_left_out) {
    rows += t.second;
    tables += (tables.empty() ? "" : ", ") + t.first;
  }
  if (rows == 0) return;
  std::string line = std::to_string(rows) +
                     (rows == 1 ? " row of the file could not be stored and was left out: "
                                : " rows of the file could not be stored and were left out: ") +
                     tables;
  if (kept_in != nullptr)
    line += (rows == 1 ? "; it stays in " : "; they stay in ") + std::string(kept_in);
  platform_notice(line.c_str());
}

int cfgdb_put_in_place(CfgdbTempFile *built, const CfgdbReplaceOptions &options) {
  int copied = ROWDB_COPY_FAILED;
  if (cfgdb_step_begin(CFGDB_UPGRADE_STEP_COPY)) copied = copy_into_config(built, options);
  cfgdb_step_end(CFGDB_UPGRADE_STEP_COPY);
  if (copied == ROWDB_COPY_OK) return CFGDB_REPLACE_OK;
  if (copied == ROWDB_COPY_CHANGED) return CFGDB_REPLACE_CHANGED;
  if (copied == ROWDB_COPY_UNUSABLE && options.repair)
    return cfgdb_rename_into_place(built, options.close_connections) == 0
               ? CFGDB_REPLACE_OK
               : CFGDB_REPLACE_COPY_FAILED;
  return CFGDB_REPLACE_COPY_FAILED;
}
