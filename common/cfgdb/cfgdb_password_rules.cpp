/*
** Username and password rules of the configuration database, the default password of the
** built-in user "Admin", which must itself pass them before it is ever written, and whether the
** password columns can be enciphered at all.
*/
#include "cfgdb/cfgdb.h"

#include <string.h>

#include "platform/platform.h"

int cfgdb_check_password_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
      c == '_')
    return 0;
  return -1;
}

int cfgdb_check_username(const char *username) {
  if (username == nullptr) return -1;
  size_t len = strlen(username);
  return (len >= 1 && len <= 16) ? 0 : -1;
}

int cfgdb_check_password(const char *password) {
  if (password == nullptr) return -1;
  size_t len = strlen(password);
  if (len < 2 || len > 32) return -1;
  for (size_t i = 0; i < len; i++)
    if (cfgdb_check_password_char(password[i]) != 0) return -1;
  return 0;
}

const char *cfgdb_admin_default_password(void) {
  return platform_setting("ORVO_ADMIN_DEFAULT_PASSWORD", "4q");
}

int cfgdb_admin_password_check(void) {
  return cfgdb_check_password(cfgdb_admin_default_password());
}

int cfgdb_password_cipher_check(void) {
  if (!rowdb_pwd_key_usable()) return CFGDB_CIPHER_SHORT_KEY;
  if (!rowdb_pwd_cipher_usable()) return CFGDB_CIPHER_MISSING;
  return CFGDB_CIPHER_USABLE;
}
