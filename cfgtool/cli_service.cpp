/*
** Control of the server's service for the options and the listing: thin adapters over the
** platform layer's systemd operations that show the thread's last error as the one-line text the
** messages quote, plus the restart with its progress lines.
*/
#include "cli.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

namespace {

/* Where cli_last_error_text lays the last error out on one line: a view rewritten from
** platform_last_error by every call, never a reason of its own.  It holds the longest text the
** last error keeps. */
const int kErrorTextSize = 2048;
static_assert(kErrorTextSize > PLATFORM_ERROR_MAX, "a whole last error fits the line");
thread_local char t_error_text[kErrorTextSize];

/* Copies the current error text into the caller's buffer, cut and terminated. */
void take_error(char *err, int err_size) {
  if (err == nullptr || err_size <= 0) return;
  const char *text = cli_last_error_text();
  size_t len = strlen(text);
  if (len > (size_t)err_size - 1) len = (size_t)err_size - 1;
  memcpy(err, text, len);
  err[len] = '\0';
}

}  // namespace

const char *cli_last_error_text(void) {
  const char *raw = platform_last_error();
  size_t len = strlen(raw);
  if (len > (size_t)kErrorTextSize - 1) len = kErrorTextSize - 1;
  memcpy(t_error_text, raw, len);
  t_error_text[len] = '\0';
  // One line: control bytes become blanks; letters above 127 of a localised text stay.
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)t_error_text[i];
    if (c >= 1 && c <= 31) t_error_text[i] = ' ';
  }
  return t_error_text;
}

int cli_service_query(const char * /*service*/, char *err, int err_size) {
  int state = PLATFORM_SERVICE_OTHER;
  if (platform_service_state(&state) != PLATFORM_SERVICE_OK) {
    take_error(err, err_size);
    return -1;
  }
  if (state == PLATFORM_SERVICE_RUNNING) return 1;
  if (state == PLATFORM_SERVICE_STOPPED) return 0;
  return -1;
}

int cli_service_start(const char * /*service*/, char *err, int err_size) {
  if (platform_service_start() != PLATFORM_SERVICE_OK) {
    take_error(err, err_size);
    return 0;
  }
  return 1;
}

int cli_service_stop(const char * /*service*/, char *err, int err_size) {
  if (platform_service_stop() != PLATFORM_SERVICE_OK) {
    take_error(err, err_size);
    return 0;
  }
  return 1;
}

int cli_service_restart(const char *service, char *err, int err_size) {
  if (cli_service_stop(service, err, err_size) != 1) {
    printf("ERROR:\n\tRestart Failed, cannot stop service with message: '%s'\n", err ? err : "");
    return 0;
  }
  printf("Orvo Vantrel Server stopped\n");
  if (cli_service_start(service, err, err_size) != 1) {
    printf("ERROR:\n\tRestart Failed, cannot start service with message: '%s'\n", err ? err : "");
    return 0;
  }
  printf("Orvo Vantrel Server started\n");
  return 1;
}
