/*
** The import command's replacement of the whole configuration by an XML file: the new database
** is built and checked, then, under the replacement lock and after the caller's last check (the
** service stopped), copied into config.db; only then is the configuration closed and opened
** again, so that the words after the import work on the new content, with the open's repairs run
** on it.  A failed import leaves config.db, the handle and the reason in the last error as they
** are.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <string>

#include "platform/platform_private.h"

namespace {

/* The import's reopen, after the copy so that a refused import leaves the configuration open as
** it was, and of the whole configuration (cfgdb_close, cfgdb_open), as a host's threads may be
** using it and the open's repairs must run on the new content. */
void reopen_on_new_content(int convert_ansi) {
  cfgdb_close();
  cfgdb_open(1, convert_ansi);
}

}  // namespace

int cfgdb_import_database(const char *xml_path, int convert_ansi, cfgdb_check_fn may_replace,
                          void *arg) {
  try {
    rowdb_clear_error();
    if (xml_path == nullptr || xml_path[0] == '\0') {
      rowdb_set_error("No file to import");
      return 1;
    }
    const bool was_open = cfgdb_handle.db != nullptr;
    cfgdb_remove_orphans();
    CfgdbTempFile built;
    RowdbXmlImportSummary read;
    if (cfgdb_build_from_xml(xml_path, convert_ansi, &built, &read) != 0) return 1;
    int rc;
    {
      CfgdbReplaceGuard lock;
      if (!lock.held()) return 1;
      if (may_replace != nullptr && may_replace(arg) != 0) return 1;  // the check said why
      CfgdbReplaceOptions options;
      options.repair = may_replace != nullptr;
      options.close_connections = cfgdb_close_without_checkpoint;
      rc = cfgdb_put_in_place(&built, options);
    }
    if (rc != CFGDB_REPLACE_OK) {
      // A repair that failed after it closed the configuration: open again on config.db as it
      // is, with the failure's reason kept.
      if (was_open && cfgdb_handle.db == nullptr) {
        std::string why = rowdb_last_error();
        cfgdb_open(1, convert_ansi);
        rowdb_set_error("%s", why.c_str());
      }
      return rc == CFGDB_REPLACE_COPY_FAILED ? -1 : 1;
    }
    cfgdb_tell_emptied_passwords(read);
    cfgdb_tell_left_out_rows(read, nullptr);
    // The open's repairs (missing parameters, "Admin", the roles, dangling references) run on
    // the new content at once; a failure of the reopen is told by the words that need it.
    reopen_on_new_content(convert_ansi);
    return 0;
  } catch (...) {
    rowdb_set_error("Out of memory");
    return 1;
  }
}
