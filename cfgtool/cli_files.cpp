/*
** The tool's own small files and start-up facts: the data directory, the settings and the
** password cipher the data layer cannot work without, the installed-version file
** act_version.ver, and the two product-statistics setting files.  Numbers in these files are
** read as "%d" reads them, but saturating at the int range instead of overflowing.  Only regular
** files are read, so that a FIFO or a device under a name never blocks a run; setting files are
** replaced whole through the platform layer and never written through a link.
*/
#include "cli.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cfgdb/cfgdb.h"
#include "libwrap/libwrap.h"
#include "platform/platform.h"

namespace {

const char kDefaultAppData[] = "/var/lib";
const char kServerSubdirectory[] = "Orvo Damsker/Orvo Vantrel/Server";
/* The data directory was built in a 512-byte buffer: longer paths count as a failed lookup. */
const size_t kMaxDataPath = 511;

/* Reads one decimal int from f as fscanf's "%d" would (white space, optional sign, at least one
** digit), saturating at INT_MIN / INT_MAX.  true with *value set; false with *value untouched
** (what was consumed stays consumed, as with fscanf). */
bool scan_int(FILE *f, int *value) {
  int c;
  do {
    c = getc(f);
  } while (c != EOF && isspace(c));
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = (c == '-');
    c = getc(f);
  }
  if (c == EOF || !isdigit(c)) {
    if (c != EOF) ungetc(c, f);
    return false;
  }
  long long v = 0;  // magnitude, capped just above the int range
  for (; c != EOF && isdigit(c); c = getc(f)) {
    if (v <= (long long)INT_MAX + 1) v = v * 10 + (c - '0');
  }
  if (c != EOF) ungetc(c, f);
  if (negative) v = -v;
  if (v < INT_MIN) v = INT_MIN;
  if (v > INT_MAX) v = INT_MAX;
  *value = (int)v;
  return true;
}

/* Path of a setting file: the current directory, "/", the name; *dir (optional) gets the
** directory.  false when the directory cannot be read. */
bool setting_file_path(const char *name, std::string *path, std::string *dir = nullptr) {
  std::unique_ptr<char, decltype(&free)> cwd(libwrap_getcwd_alloc(), &free);
  if (cwd == nullptr) return false;
  std::string joined(strlen(cwd.get()) + 1 + strlen(name) + 1, '\0');
  if (platform_join_path(&joined[0], joined.size(), cwd.get(), name) != 0) return false;
  joined.resize(strlen(joined.c_str()));
  path->swap(joined);
  if (dir != nullptr) *dir = cwd.get();
  return true;
}

/* Writes `text` as the whole content of the setting file `name`, never through a link there:
** 1 done, 0 failed with the old file untouched. */
int write_setting_file(const char *name, const char *text) {
  try {
    std::string path, dir;
    if (!setting_file_path(name, &path, &dir)) return 0;
    // What a run killed while writing this file left behind; a live writer's file stays.
    platform_file_remove_orphans(dir.c_str(), &name, 1);
    return platform_file_write_whole(path.c_str(), text, strlen(text)) == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

/* Opens a small file for reading when it is a regular file; NULL otherwise (a FIFO or a device
** under the name counts as missing and never blocks). */
FILE *open_regular_file(const char *path) {
  int fd = platform_file_open_regular(path);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

int cli_data_directory(char *path, int path_size) {
  if (path == nullptr || path_size <= 0) return 1;
  path[0] = '\0';
  try {
    const char *appdata = platform_setting("ORVO_COMMON_APPDATA", kDefaultAppData);
    // Not platform_join_path: an empty setting (refused below) still shows its slash in the message.
    std::string full = std::string(appdata) + "/" + kServerSubdirectory;
    snprintf(path, (size_t)path_size, "%s", full.c_str());
    if (appdata[0] == '\0' || full.size() > kMaxDataPath) return 1;
    // Like the system's all-users folder lookup: the folder itself is made when missing, the
    // levels below it never are (a server that was never installed has no data directory).
    struct stat st;
    if (stat(appdata, &st) != 0 && errno == ENOENT) mkdir(appdata, 0755);
    return 0;
  } catch (...) {
    return 1;
  }
}

int cli_work_as_data_owner(void) {
  if (platform_work_as_owner(".") != 0) {
    printf("ERROR !!!\n%s\n", cli_last_error_text());
    return 1;
  }
  struct stat st;
  if (platform_works_for_root() && stat(PLATFORM_MODE_REFERENCE_FILE, &st) == 0 &&
      st.st_uid != geteuid() &&
      faccessat(AT_FDCWD, PLATFORM_MODE_REFERENCE_FILE, W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    // The server cannot write it either; a run as root no longer does it behind its back.
    printf(
        "%s belongs to uid %lu and cannot be written by uid %lu, the owner of the data "
        "directory, as whom a run as root works: give %s to uid %lu\n",
        PLATFORM_MODE_REFERENCE_FILE, (unsigned long)st.st_uid, (unsigned long)geteuid(),
        PLATFORM_MODE_REFERENCE_FILE, (unsigned long)geteuid());
  }
  return 0;
}

const char *cli_settings_error(void) {
  int cipher = cfgdb_password_cipher_check();
  if (cipher == CFGDB_CIPHER_SHORT_KEY) {
    return "Setting ORVO_PWD_KEY is unusable: the password key must be at least 8 bytes long.\n";
  }
  if (cipher != CFGDB_CIPHER_USABLE) {
    return "The password cipher is unusable: OpenSSL's single DES (legacy provider, see "
           "OPENSSL_MODULES) is missing or gives wrong results.\n";
  }
  if (cfgdb_admin_password_check() != 0) {
    return "Setting ORVO_ADMIN_DEFAULT_PASSWORD is unusable: the password must be 2 to 32 "
           "characters of a-z, A-Z, 0-9, '-' and '_'.\n";
  }
  if (!platform_legacy_codepage_usable()) {
    return "Setting ORVO_LEGACY_CODEPAGE is unusable: iconv cannot convert from that code "
           "page.\n";
  }
  return nullptr;
}

int cli_read_version_file(const char *path, int *first, int *second, int *third, int *fourth,
                          int *fifth) {
  FILE *f = open_regular_file(path);
  if (f == nullptr) return 1;
  int *numbers[5] = {first, second, third, fourth, fifth};
  for (int i = 0; i < 5; i++) {
    if (i > 0) {
      // A literal in the pattern must match the next byte exactly; no white space before it.
      int c = getc(f);
      if (c != '.') break;
    }
    if (!scan_int(f, numbers[i])) break;
  }
  fclose(f);
  return 0;
}

int cli_legacy_encoding_flag(const char *path) {
  int first = 0, second = 0, third = 0, fourth = 0, fifth = 0;
  if (cli_read_version_file(path, &first, &second, &third, &fourth, &fifth) != 0) return 1;
  // Three independent tests, not an ordering of versions.
  return (first > 1 && fourth > 26 && fifth > 8) ? 0 : 1;
}

int cli_write_statistics_enabled(int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return write_setting_file(CLI_STATISTICS_ENABLE_FILE, text);
}

int cli_write_statistics_server_url(const char *url) {
  return write_setting_file(CLI_STATISTICS_URL_FILE, url ? url : "");
}

int cli_read_statistics_enabled(int *value) {
  try {
    std::string path;
    if (!setting_file_path(CLI_STATISTICS_ENABLE_FILE, &path)) return 0;
    FILE *f = open_regular_file(path.c_str());
    if (f == nullptr) return 0;
    scan_int(f, value);
    fclose(f);
    return 1;
  } catch (...) {
    return 0;
  }
}
