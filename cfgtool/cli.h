/*
** Command-line front end: the operations behind the options of cfgtool (main.cpp holds the
** option loop).  Everything prints to standard output, with LF line ends, and reads nothing from
** standard input.  The data directory is the current directory while these run (main makes it
** so); every file they name without a directory lies there.
*/
#ifndef ORVO_CLI_H
#define ORVO_CLI_H

/* CLI_VERSION_TEXT: the tool's version text, shown by the banner and the listing; the build
** sets it from the project's ORVO_VERSION. */
#include "cli_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the server's service as the messages know it; the service operations below always
** act on the systemd unit of the platform layer (setting ORVO_SERVICE_UNIT), which stands for it. */
#define CLI_SERVICE_NAME "Orvo Vantrel Server"
/* The installed-version file, relative to the data directory. */
#define CLI_VERSION_FILE "act_version.ver"

/* ---- start-up ---- */

/* Builds the data directory, setting ORVO_COMMON_APPDATA (default "/var/lib") followed by
** "/Orvo Damsker/Orvo Vantrel/Server", into `path` (cut to path_size - 1 bytes, terminated), and
** creates the ORVO_COMMON_APPDATA folder itself when it is missing (never the levels below).
** 0 when the path is usable; 1 when the setting is empty or the path is longer than 511 bytes
** (the path text is then still written, for the message). */
int cli_data_directory(char *path, int path_size);

/* In a run as root, works as the owner of the data directory (the current directory) from here
** on, when that is not root (platform_work_as_owner): whatever the service user put there is met
** with its rights alone.  Prints "ERROR !!!" and the reason, and returns 1, when that cannot be
** done: the run must then end.  Otherwise 0, after a line saying so when config.db belongs to
** another user than the one the run works as and cannot be written by it. */
int cli_work_as_data_owner(void);

/* NULL when the settings the data layer needs are usable (the password key, the default password
** of "Admin", the legacy code page) and the password cipher passes its known-answer test
** (cfgdb_password_cipher_check); otherwise a static one-line text (ending in "\n") naming the first
** unusable setting, or the cipher, and what is wrong with it.  No text shows the password key. */
const char *cli_settings_error(void);

/* Reads "%d.%d.%d.%d.%d" from the beginning of the file `path` (numbers as atoi reads them, but
** saturating at the int range).  1 when the file cannot be opened or is not a regular file (a
** FIFO, a device or a directory counts as missing and never blocks), the five ints untouched;
** otherwise 0, with the numbers read stored in order (the first that cannot be read leaves its
** int and every later one untouched).  Callers pre-set the five ints to 0. */
int cli_read_version_file(const char *path, int *first, int *second, int *third, int *fourth,
                          int *fifth);

/* The legacy-encoding flag (convert_ansi) from the file `path`: 0 when it was read and its first
** number is above 1, its fourth above 26 and its fifth above 8; 1 otherwise, a missing file
** included. */
int cli_legacy_encoding_flag(const char *path);

/* ---- usage text and listing ---- */

/* Prints the usage text, with the default password of "Admin" in the -sResetAdmin entry; 0. */
int cli_print_usage(void);

/* Prints the service state and the server's parameters (11 lines; a value that cannot be read
** shows as 0, or as Unknown / Disabled / an empty directory).  Needs the configuration database
** open (cfgdb_open).  Always 0. */
int cli_list_parameters(void);

/* ---- product-statistics setting files (in the current directory) ---- */

#define CLI_STATISTICS_ENABLE_FILE "ProductStatisticsEnable.config"
#define CLI_STATISTICS_URL_FILE "ProductStatisticsServerUrl.config"

/* Write the value ("%d", no newline) or the URL text (unchanged, no newline), replacing the file
** whole (platform_file_write_whole: a temporary file with config.db's mode, fsynced, renamed over
** the name, so a link there is replaced and never followed).  1 when the file holds the whole
** text; 0 when the current directory cannot be read or the file could not be written or put in
** place, the old file then untouched. */
int cli_write_statistics_enabled(int value);
int cli_write_statistics_server_url(const char *url);

/* Reads one number (as atoi, saturating) from the enable file into *value.  1 when the file was
** opened, also when it holds no number (*value then untouched); 0 when the current directory
** cannot be read or the file cannot be opened or is not a regular file (*value untouched).
** Callers pre-set *value to 0. */
int cli_read_statistics_enabled(int *value);

/* ---- service control (systemd through the platform layer) ---- */

/* The text of the calling thread's last error (platform_last_error, where every layer leaves why
** it failed) on one line: every byte 1..31 becomes a blank, nothing is removed; "" when nothing
** failed yet.  The front end reads a reason through this alone, since a reason can quote a
** user's path.  The line is laid out in a per-thread buffer of 2048
** bytes that the next call overwrites; the last error itself stays as it was. */
const char *cli_last_error_text(void);

/* `service` names the service for the caller's messages and is not otherwise used; `err` of
** `err_size` bytes receives the error text on failure (cut to err_size - 1 bytes, terminated)
** and is left untouched on success. */

/* 1 running, 0 stopped, -1 in any other state (no text) or when the state cannot be read (text
** in err: not installed, systemctl failing). */
int cli_service_query(const char *service, char *err, int err_size);
/* 1 when the service was started and reached the running state; 0 on failure (text in err). */
int cli_service_start(const char *service, char *err, int err_size);
/* 1 when the service was stopped and reached the stopped state; 0 on failure (text in err). */
int cli_service_stop(const char *service, char *err, int err_size);
/* Stop, then start, printing "Orvo Vantrel Server stopped\n" / "... started\n" or the failure
** line of the step that failed.  1 when both succeeded, else 0. */
int cli_service_restart(const char *service, char *err, int err_size);

/* ---- export and import of the whole configuration ---- */

/* Exports the configuration (cfgdb_export_database: a snapshot of config.db, written whole under
** "db-YYYYMMDDhhmmss-export.xml" in the current directory, never over an existing name) and
** prints the success or the failure line.  0 exported; -1 with nothing printed when config.db is
** missing, or after the failure line. */
int cli_export_database(void);

/* Checks the XML file `xml_path` (used as one plain path: a regular file) and that the service is
** installed and stopped, then replaces the configuration with the file's (cfgdb_import_database,
** which asks the service once more right before config.db is replaced).  0 when config.db was
** replaced; non-zero otherwise (config.db then unchanged): 1 invalid path, service not installed,
** not stopped or unreadable, the file cannot be imported, the new database cannot be made or the
** data directory not locked; -1 when the copy (or the repair of a broken config.db) failed.
** Prints a line of its own where the failure is its own to tell (invalid file, still running,
** state unreadable).  On failure the thread's last error (platform_last_error) says why, for the
** line after main's failure line, or is empty when the import's own line said it.  Expects the
** configuration database opened by cfgdb_open (successfully or not); it is open again
** afterwards whenever it was closed. */
int cli_import_database(const char *xml_path);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_CLI_H */
