/*
** The export and import commands: the whole configuration database out to an XML file and back,
** through the configuration database's own export and replacement (cfgdb_export_database,
** cfgdb_import_database).  What is left here is what the tool says, and the checks of the file
** and of the service that come before a replacement.
*/
#include "cli.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgdb/cfgdb.h"
#include "libwrap/libwrap.h"
#include "platform/platform.h"

namespace {

/* 0 when the service is installed and stopped.  Otherwise 1: not installed (no line, as when the
** service manager cannot open the service; the reason stays in the thread's last error), the
** state cannot be read (a line with the reason) or any other state (the still-running line);
** after a line the last error is emptied, since the line said why. */
int require_service_stopped() {
  int state = PLATFORM_SERVICE_OTHER;
  int rc = platform_service_state(&state);
  if (rc == PLATFORM_SERVICE_NOT_INSTALLED) return 1;
  if (rc != PLATFORM_SERVICE_OK) {
    printf("Could not read the state of Orvo Vantrel Server: %s\n", cli_last_error_text());
    platform_clear_error();
    return 1;
  }
  if (state != PLATFORM_SERVICE_STOPPED) {
    printf("Orvo Vantrel Server is still running, stop it first.\n");
    platform_clear_error();
    return 1;
  }
  return 0;
}

/* The import's last check, right before config.db is replaced: the service may have been
** started since the first; a running server must never see its database replaced under it. */
int service_still_stopped(void *) { return require_service_stopped(); }

/* Whether `path` names a regular file that this run may read: the administrator's to name, so
** one of root's in a run as root too (platform_file_open_named).  Opened without waiting, so that
** a FIFO under the name never blocks. */
bool is_regular_file(const char *path) {
  if (path == nullptr || path[0] == '\0') return false;
  int fd = platform_file_open_named(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

int export_database() {
  char file_name[64];
  int rc = cfgdb_export_database(file_name, (int)sizeof file_name);
  if (rc == CFGDB_EXPORT_NO_DATABASE) return -1;  // nothing to export: no output
  char *dir = libwrap_getcwd_alloc();             // "" in the message when it cannot be read
  if (rc == CFGDB_EXPORT_OK) {
    printf("Database exported successfuly into file '%s/%s'\n", dir ? dir : "", file_name);
  } else {
    printf("Exporting database into file '%s/%s' FAILED\n", dir ? dir : "", file_name);
    const char *why = cli_last_error_text();
    if (why[0] != '\0') printf("%s\n", why);
  }
  free(dir);
  return rc == CFGDB_EXPORT_OK ? 0 : -1;
}

int import_database(const char *xml_path) {
  int convert_ansi = cli_legacy_encoding_flag(CLI_VERSION_FILE);

  if (!is_regular_file(xml_path)) {
    printf("Invalid file for database import\n");
    return 1;
  }
  if (require_service_stopped() != 0) return 1;

  return cfgdb_import_database(xml_path, convert_ansi, service_still_stopped, nullptr);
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
  platform_clear_error();  // a reason of an earlier option is not this import's
  try {
    return import_database(xml_path);
  } catch (...) {
    platform_clear_error();
    return 1;
  }
}
