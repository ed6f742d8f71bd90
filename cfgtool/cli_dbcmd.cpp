/*
** The export and import commands: the whole configuration database out to an XML file and back.
** Neither touches config.db with stdio: the export takes an SQLite online-backup copy of it
** (read-only, under SQLite's locks, so a running server cannot tear it), and the import copies
** the database it built over config.db the same way, so config.db is never missing or half
** written and keeps its inode, owner and mode.
*/
#include "cli.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cfgdb/cfgdb.h"
#include "platform/platform.h"
#include "rowdb/rowdb.h"

namespace {

const char kConfigFile[] = "config.db";
const char kExportCopyName[] = "tmp";  // rowdb_open's name: "./tmp.db"
const char kExportCopyFile[] = "tmp.db";
const char kImportName[] = "config-import";
const char kImportFile[] = "config-import.db";

/* Deletes a database file and a rollback journal left beside it (a stale journal next to a new
** file of the same name would be taken for a hot one and rolled back into it). */
void remove_database_file(const char *file) {
  unlink(file);
  std::string journal = std::string(file) + "-journal";
  unlink(journal.c_str());
}

/* The current directory for the messages, whatever its length; "" when it cannot be read. */
std::string current_directory() {
  std::string dir;
  char *cwd = getcwd(nullptr, 0);
  if (cwd != nullptr) {
    dir = cwd;
    free(cwd);
  }
  return dir;
}

/* 0 when the service is installed and stopped.  Otherwise 1: not installed (no message, as
** when the service manager cannot open the service), the state cannot be read (a line with the
** reason) or any other state (the still-running line). */
int require_service_stopped() {
  int state = PLATFORM_SERVICE_OTHER;
  int rc = platform_service_state(&state);
  if (rc == PLATFORM_SERVICE_NOT_INSTALLED) return 1;
  if (rc != PLATFORM_SERVICE_OK) {
    printf("Could not read the state of Orvo Vantrel Server: %s\n", cli_last_error_text());
    return 1;
  }
  if (state != PLATFORM_SERVICE_STOPPED) {
    printf("Orvo Vantrel Server is still running, stop it first.\n");
    return 1;
  }
  return 0;
}

int export_database() {
  struct stat st;
  if (stat(kConfigFile, &st) != 0) return -1;  // nothing to export: no output, nothing created

  char file_name[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  snprintf(file_name, sizeof file_name, "db-%04d%02d%02d%02d%02d%02d-export.xml",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec);

  remove_database_file(kExportCopyFile);
  if (rowdb_copy_database(kConfigFile, kExportCopyFile) != 0) {
    printf("Exporting database into file '%s/%s' FAILED\n", current_directory().c_str(),
           file_name);
    remove_database_file(kExportCopyFile);
    return -1;
  }

  rowdb_handle h;
  memset(&h, 0, sizeof h);
  // A failed open leaves the handle closed: the version stays 0 and the export fails below.
  rowdb_open(&h, kExportCopyName, &cfgdb_description, ROWDB_OPEN_FILE);
  int version = 0;
  param_get_int(&h, "db_version", &version);
  int rc = rowdb_xml_export(&h, file_name, version);
  std::string dir = current_directory();
  if (rc == 0) {
    printf("Database exported successfuly into file '%s/%s'\n", dir.c_str(), file_name);
  } else {
    printf("Exporting database into file '%s/%s' FAILED\n", dir.c_str(), file_name);
  }
  rowdb_close(&h);
  remove_database_file(kExportCopyFile);
  return 0;
}

int import_database(const char *xml_path) {
  int convert_ansi = cli_legacy_encoding_flag(CLI_VERSION_FILE);

  struct stat st;
  if (xml_path == nullptr || xml_path[0] == '\0' || stat(xml_path, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    printf("Invalid file for database import\n");
    return 1;
  }
  if (require_service_stopped() != 0) return 1;

  remove_database_file(kImportFile);
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  if (rowdb_open(&h, kImportName, &cfgdb_description, ROWDB_OPEN_FILE) != 0) return 1;
  int rc = rowdb_xml_import(&h, xml_path, convert_ansi);
  if (rc != 0) {
    rowdb_close(&h);
    return rc;
  }
  // Whatever version the file carried, the new database is of the current schema; without the
  // stamp the next open would upgrade it, so a stamp that fails stops the import here.
  if (param_set_int(&h, "db_version", CFGDB_DB_VERSION) != 0) {
    rowdb_close(&h);
    return 1;
  }
  rowdb_close(&h);

  cfgdb_close();
  // The service may have been started since the first check; a running server must never see
  // its database replaced under it.
  int result;
  if (require_service_stopped() != 0) {
    result = 1;
  } else if (rowdb_copy_database(kImportFile, kConfigFile) != 0) {
    result = -1;
  } else {
    remove_database_file(kImportFile);
    result = 0;
  }
  // Later options of the same run work on the imported configuration (or the old one, intact).
  cfgdb_open(1, convert_ansi);
  return result;
}

}  // namespace

int cli_export_database(void) {
  try {
    return export_database();
  } catch (...) {
    return -1;
  }
}

int cli_import_database(const char *xml_path) {
  try {
    return import_database(xml_path);
  } catch (...) {
    return 1;
  }
}
