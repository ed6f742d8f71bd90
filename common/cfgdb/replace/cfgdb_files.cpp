/*
** The files a run makes beside config.db: temporary files owned by this run until they are put
** in place or removed, the clean-up of those that runs now gone left behind, and the names of
** the files of one second (the exports, the kept broken database).
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_private.h"

namespace {

/* Final-name patterns of the temporary files made here, for the clean-up. */
const char *const kTempPatterns[] = {CFGDB_CONFIG_FILE, "db-*-export.xml"};

}  // namespace

bool CfgdbTempFile::create(const char *final_name) {
  remove();
  char *temp = nullptr;
  fd_ = platform_file_create_temp(final_name, &temp);
  if (fd_ < 0) {
    rowdb_set_error("A temporary file beside %s cannot be created: %s", final_name,
                    strerror(errno));
    return false;
  }
  path_ = temp;
  free(temp);
  // Whoever owns the directory may put a link in its place before anything opens it by name.
  bool ok = cfgdb_step_begin(CFGDB_UPGRADE_STEP_TEMP_FILE);
  cfgdb_step_end(CFGDB_UPGRADE_STEP_TEMP_FILE);
  if (!ok) remove();
  return ok;
}

bool CfgdbTempFile::create_database(const char *final_name) {
  if (!create(final_name)) return false;
  struct stat st;
  if (fstat(fd_, &st) == 0 && (st.st_mode & S_IWUSR) == 0 &&
      fchmod(fd_, (st.st_mode & 07777) | S_IWUSR) != 0) {
    rowdb_set_error("A temporary file beside %s cannot be written: %s", final_name,
                    strerror(errno));
    remove();
    return false;
  }
  return true;
}

void CfgdbTempFile::remove() {
  if (!path_.empty()) {
    for (const char *suffix : PLATFORM_SIDE_SUFFIXES) unlink((path_ + suffix).c_str());
    unlink(path_.c_str());
    path_.clear();
  }
  // Closed last: the lock held through it marks the file as ours until its name is gone.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void cfgdb_remove_orphans(void) {
  platform_file_remove_orphans(".", kTempPatterns,
                               (int)(sizeof kTempPatterns / sizeof kTempPatterns[0]));
}

std::string cfgdb_time_name(const char *format, time_t when) {
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&when, &lt);
  char name[64];
  snprintf(name, sizeof name, format, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
  return name;
}

bool cfgdb_name_is_free(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}
