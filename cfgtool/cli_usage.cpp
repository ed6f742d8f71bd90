/*
** The two fixed printouts of the tool: the usage text (a table of entries printed in order) and
** the listing of the service state and the server's parameters.
*/
#include "cli.h"

#include <stdio.h>
#include <stdlib.h>

#include "cfgdb/cfgdb.h"
#include "libwrap/libwrap.h"

namespace {

// One line group of the usage text. cli_print_usage writes `text`, then the password part when
// `after_password` is set, then the optional blank line.
struct UsageEntry {
  const char *text;
  /* When not NULL: the default password of "Admin" follows `text`, then this. */
  const char *after_password;
  // true adds a blank line after the entry, so option entries stand apart while section headings
  // run straight into their first option.
  bool empty_line_after;
};

// Printed in exactly this order. Only the -sResetAdmin entry sets after_password, so the default
// password appears once, between the quotes its text opens and "'.\n" closes.
const UsageEntry kUsage[] = {
    {"Supported commands:\n", nullptr, false},
    {"General commands:\n", nullptr, false},
    {"\t-l\tList all the parameters.\n", nullptr, true},
    {"\t--help\tPrint this help with the list of commands.\n\t\tShort version is '-h'.\n", nullptr,
     true},
    {"\t--version\tPrint version of the program.\n\t\tShortcut is '-V'.\n", nullptr, true},
    {"\t -d <data directory>\tSet data directory of the server.\n", nullptr, true},
    {"Parameter get commands:\n", nullptr, false},
    {"\t-gListenPort\tPrint listen port (port for the Orvo Vantrel protocol).\n", nullptr, true},
    {"\t-gProductStatisticsEnabled\tShow settings of product statistics.\n", nullptr, true},
    {"Parameter set commands:\n", nullptr, false},
    {"\t-sListenPort listen_port\n\t\tSet listen port (port for the Orvo Vantrel protocol).\n",
     nullptr, true},
    {"\t-sProductStatisticsEnable product_statistics_enable\n"
     "\t\t 1 = Enabled/0 = Disabled product statistics.\n",
     nullptr, true},
    {"\t-sLogLevel log_level\n\t\tSet level for the logs.\n", nullptr, true},
    {"\t-sMaxUser max_user_tcp_conn\n"
     "\t\tSet maximal number of users connected to the server at the same time.\n",
     nullptr, true},
    {"\t-sMaxLift max_lift_tcp_con\n"
     "\t\tSet maximal number of lifts connected to the server at the same time.\n",
     nullptr, true},
    {"\t-sResetAdmin\tResets password for user 'Admin' to '", "'.\n", true},
    {"Orvo Vantrel Server commands:\n", nullptr, false},
    {"\t-cStartServer\tCommand to start Orvo Vantrel Server service.\n", nullptr, true},
    {"\t-cStopServer\tCommand to stop Orvo Vantrel Server service.\n", nullptr, true},
    {"\t-cRestartServer\tCommand to restart Orvo Vantrel Server service.\n", nullptr, true},
    {"\t-cExportDatabase\n\t\tCommand to export Orvo Vantrel Server database to XML file.\n",
     nullptr, true},
    {"\t-cImportDatabase xml_file\n"
     "\t\tCommand to import Orvo Vantrel Server database from 'xml_file'. Server must be "
     "stopped, operation will fail otherwise.\n",
     nullptr, false},
};
// Adding or removing an entry without changing this count stops the build.
static_assert(sizeof kUsage / sizeof kUsage[0] == 22, "the usage text has 22 entries");

}  // namespace

// Always returns 0; the results of fputs are not checked.
int cli_print_usage(void) {
  for (const UsageEntry &e : kUsage) {
    fputs(e.text, stdout);
    if (e.after_password != nullptr) {
      fputs(CFGDB_ADMIN_DEFAULT_PASSWORD, stdout);
      fputs(e.after_password, stdout);
    }
    if (e.empty_line_after) fputs("\n", stdout);
  }
  return 0;
}

// Always returns 0, even when the service query or a getter fails; those show as "Unknown" or as a
// value of 0.
int cli_list_parameters(void) {
  char err[512] = "";
  // 1 running, 0 stopped, -1 when the state cannot be read or is any other state. The reason goes
  // into err but this listing does not print it.
  int state = cli_service_query(CLI_SERVICE_NAME, err, (int)sizeof err);

  // A getter that fails leaves its value at 0.
  int listen_port = 0, log_level = 0, db_version = 0, max_user = 0, max_lift = 0;
  cfgdb_get_listen_port(&listen_port);
  cfgdb_get_log_level(&log_level);
  cfgdb_get_db_version(&db_version);
  cfgdb_get_max_user_tcp_con(&max_user);
  cfgdb_get_max_lift_tcp_con(&max_lift);

  // main has changed into the data directory before any option runs, so the current directory is
  // what the listing calls the application data directory. A NULL result prints as an empty path.
  char *cwd = libwrap_getcwd_alloc();

  printf("Orvo Vantrel Server status:\n");
  fputs(state == 0 ? "\tStopped\n" : state == 1 ? "\tRunning\n" : "\tUnknown\n", stdout);
  printf("Listing parameters:\n");
  printf("\tOrvo Vantrel Server version: %s\n", CLI_VERSION_TEXT);
  printf("\tApplication data directory: '%s'\n", cwd ? cwd : "");
  printf("\tDatabase version: %d\n", db_version);
  printf("\tListen port: %d\n", listen_port);
  printf("\tLog level: %d\n", log_level);
  printf("\tMaximal number of TCP connections for users: %d\n", max_user);
  printf("\tMaximal number of TCP connections for lifts: %d\n", max_lift);
  int statistics = 0;
  // A failed read leaves 0, and a negative value also counts as disabled. Any value above 0 prints
  // Enabled, so a file holding 2 reads as Enabled.
  if (cli_read_statistics_enabled(&statistics) <= 0) statistics = 0;
  printf("\tProduct statistics: %s\n", statistics > 0 ? "Enabled" : "Disabled");
  // The buffer from libwrap_getcwd_alloc is freed after its last use; free on NULL does nothing.
  free(cwd);
  return 0;
}
