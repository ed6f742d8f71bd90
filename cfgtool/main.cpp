/*
** cfgtool: the configuration tool of the Orvo Vantrel Server.  main prints the banner, enters the
** data directory, opens the configuration database and carries out the command-line words from
** left to right through the option table below; the operations themselves live in orvo_cli and
** the configuration database.
*/
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cfgdb/cfgdb.h"
#include "cli.h"
#include "platform/platform.h"

namespace {

/* What an option does with the word after it. */
enum ValueKind { NO_VALUE, NUMBER_VALUE, TEXT_VALUE };

/* What the run prints when an option's value is missing (the run then ends with -1). */
enum MissingValue { MISSING_USAGE, MISSING_IMPORT_FILE, MISSING_SILENT };

/* Runs one option with its value word (NULL without one) and the word's number.  Returns true
** when the run ends here, with *exit_code. */
typedef bool (*OptionFn)(const char *word, int number, int *exit_code);

struct Option {
  const char *name; /* matched as a whole word, case-sensitive */
  ValueKind value;
  MissingValue missing;
  OptionFn run;
};

/* Opens /dev/null on each of descriptors 0 to 2 that the tool was started without, so that no
** pipe or file it opens later takes one of those numbers and receives its output. */
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

/* Size of the buffer a service operation leaves its error text in. */
const int kServiceErrorSize = 512;

/* The line that says why the last operation failed, when the thread's last error holds one:
** whichever layer failed (the configuration database, the record store, the service manager)
** left its reason there. */
void print_reason() {
  const char *why = cli_last_error_text();
  if (why[0] != '\0') printf("%s\n", why);
}

/* What the data layer has to tell while the user waits for it. */
void print_notice(const char *text) {
  printf("%s\n", text);
  fflush(stdout);
}

bool list(const char *, int, int *) {
  cli_list_parameters();
  return false;
}

bool usage(const char *, int, int *) {
  cli_print_usage();
  return false;
}

bool nothing(const char *, int, int *) { return false; }

bool get_listen_port(const char *, int, int *exit_code) {
  int port = 0;
  if (cfgdb_get_listen_port(&port) == 0) {
    printf("Listen port is: %d\n", port);
    *exit_code = port;
  } else {
    printf("Could not get listen port\n");
    *exit_code = -1;
  }
  return true;
}

bool set_listen_port(const char *, int n, int *) {
  if (cfgdb_set_listen_port(n) == 0) {
    printf("Listen port was set to %d\n", n);
  } else {
    printf("Could not set listen port\n");
    print_reason();
  }
  return false;
}

bool get_statistics_enabled(const char *, int, int *exit_code) {
  int value = 0;
  if (cli_read_statistics_enabled(&value) <= 0) value = 0;
  printf("Product statistics: %s\n", value > 0 ? "Enabled" : "Disabled");
  *exit_code = value;
  return true;
}

bool set_log_level(const char *, int n, int *) {
  if (cfgdb_set_log_level(n) == 0) {
    printf("Log level was set to %d\n", n);
  } else {
    printf("Could not set log level\n");
    print_reason();
  }
  return false;
}

bool set_max_user(const char *, int n, int *) {
  if (cfgdb_set_max_user_tcp_con(n) == 0) {
    printf("Maximal number of user TCP connections was set to %d\n", n);
  } else {
    printf("Could not set maximal number of user TCP connections\n");
    print_reason();
  }
  return false;
}

bool set_max_lift(const char *, int n, int *) {
  if (cfgdb_set_max_lift_tcp_con(n) == 0) {
    printf("Maximal number of lift TCP connections was set to %d\n", n);
  } else {
    printf("Could not set maximal number of lift TCP connections\n");
    print_reason();
  }
  return false;
}

bool start_server(const char *, int, int *) {
  char err[kServiceErrorSize] = "";
  if (cli_service_start(CLI_SERVICE_NAME, err, kServiceErrorSize) == 1) {
    printf("Orvo Vantrel Server started\n");
  } else {
    printf("ERROR: Server start Failed with message: '%s'\n", err);
  }
  return false;
}

bool stop_server(const char *, int, int *) {
  char err[kServiceErrorSize] = "";
  if (cli_service_stop(CLI_SERVICE_NAME, err, kServiceErrorSize) == 1) {
    printf("Orvo Vantrel Server stopped\n");
  } else {
    printf("ERROR: Orvo Vantrel Server stop Failed with message: '%s'\n", err);
  }
  return false;
}

bool restart_server(const char *, int, int *) {
  char err[kServiceErrorSize] = "";
  cli_service_restart(CLI_SERVICE_NAME, err, kServiceErrorSize);
  return false;
}

bool reset_admin(const char *, int, int *) {
  if (cfgdb_reset_admin() == 0) {
    printf("Password for 'Admin' was reset to the default value ('%s').\n",
           CFGDB_ADMIN_DEFAULT_PASSWORD);
  } else {
    printf("Could not reset password for 'Admin'\n");
  }
  return false;
}

bool export_database(const char *, int, int *) {
  cli_export_database();
  return false;
}

bool import_database(const char *path, int, int *) {
  if (cli_import_database(path) == 0) {
    printf("Database '%s' imported successfully\n", path);
  } else {
    printf("ERROR importing the database '%s'\n", path);
    print_reason();
  }
  return false;
}

bool set_statistics_enable(const char *, int n, int *) {
  if (cli_write_statistics_enabled(n) == 1) {
    printf("Product statistics were %s\n", n == 1 ? "enabled" : "disabled");
  } else {
    printf("Could not set product statistics\n");
  }
  return false;
}

bool set_statistics_url(const char *url, int, int *) {
  if (cli_write_statistics_server_url(url) == 1) {
    printf("Product statistics server url set to '%s'\n", url);
  } else {
    printf("Could not set product statistics server url\n");
  }
  return false;
}

/* Tested in this order; the names are distinct, so at most one matches a word. */
const Option kOptions[] = {
    {"-l", NO_VALUE, MISSING_USAGE, list},
    {"-h", NO_VALUE, MISSING_USAGE, usage},
    {"--help", NO_VALUE, MISSING_USAGE, usage},
    {"-V", NO_VALUE, MISSING_USAGE, nothing},
    {"--version", NO_VALUE, MISSING_USAGE, nothing},
    {"-gListenPort", NO_VALUE, MISSING_USAGE, get_listen_port},
    {"-sListenPort", NUMBER_VALUE, MISSING_USAGE, set_listen_port},
    {"-gProductStatisticsEnabled", NO_VALUE, MISSING_USAGE, get_statistics_enabled},
    {"-sLogLevel", NUMBER_VALUE, MISSING_USAGE, set_log_level},
    {"-sMaxUser", NUMBER_VALUE, MISSING_USAGE, set_max_user},
    {"-sMaxLift", NUMBER_VALUE, MISSING_USAGE, set_max_lift},
    {"-cStartServer", NO_VALUE, MISSING_USAGE, start_server},
    {"-cStopServer", NO_VALUE, MISSING_USAGE, stop_server},
    {"-cRestartServer", NO_VALUE, MISSING_USAGE, restart_server},
    {"-sResetAdmin", NO_VALUE, MISSING_USAGE, reset_admin},
    {"-cExportDatabase", NO_VALUE, MISSING_USAGE, export_database},
    {"-cImportDatabase", TEXT_VALUE, MISSING_IMPORT_FILE, import_database},
    {"-d", TEXT_VALUE, MISSING_USAGE, nothing},  // the value is consumed, not used
    {"-sProductStatisticsEnable", NUMBER_VALUE, MISSING_USAGE, set_statistics_enable},
    {"-sProductStatisticsServerUrl", TEXT_VALUE, MISSING_SILENT, set_statistics_url},
};

const Option *find_option(const char *word) {
  for (const Option &o : kOptions) {
    if (strcmp(o.name, word) == 0) return &o;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  // A write past the file-size limit ("ulimit -f") must fail with EFBIG, so that the run can say
  // what was not written, rather than end the tool half-way.  Child processes get the default
  // back (the service control spawns systemctl so).
  signal(SIGXFSZ, SIG_IGN);
  hold_standard_descriptors();
  printf("\nOrvo Vantrel Server Configuration Tool ver. %s\n\n", CLI_VERSION_TEXT);

  // A key or password that the data layer would refuse to use must stop the run before the
  // database is opened, not leave passwords silently unwritten.
  const char *settings_error = cli_settings_error();
  if (settings_error != nullptr) {
    printf("ERROR !!!\n%s", settings_error);
    return -1;
  }

  char data_path[4096];
  if (cli_data_directory(data_path, (int)sizeof data_path) != 0 || chdir(data_path) != 0) {
    printf("ERROR !!!\nCannot access data path '%s'\n", data_path);
    return -1;
  }
  // Before anything in the data directory is opened: its owner may have put anything there.
  if (cli_work_as_data_owner() != 0) return -1;

  int convert_ansi = cli_legacy_encoding_flag(CLI_VERSION_FILE);
  cfgdb_set_notice(print_notice);
  // The run goes on: each option reports its own failure.
  if (cfgdb_open(1, convert_ansi) != 0) print_reason();

  if (argc <= 1) {
    cli_list_parameters();
    return 0;
  }

  for (int i = 1; i < argc; i++) {
    const Option *opt = find_option(argv[i]);
    if (opt == nullptr) {
      printf("Unknown parameter '%s'\n", argv[i]);
      continue;
    }
    const char *value = nullptr;
    int number = 0;
    if (opt->value != NO_VALUE) {
      if (i + 1 >= argc) {
        if (opt->missing == MISSING_IMPORT_FILE) {
          printf("Could not import database - no file added\n");
        }
        if (opt->missing != MISSING_SILENT) cli_print_usage();
        return -1;
      }
      value = argv[++i];  // taken whatever it looks like, an option name included
      if (opt->value == NUMBER_VALUE) number = platform_atoi_sat(value);
    }
    int exit_code = 0;
    if (opt->run(value, number, &exit_code)) return exit_code;
  }

  cfgdb_close();
  printf("\n");
  return 0;
}
