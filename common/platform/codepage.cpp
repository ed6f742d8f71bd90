/*
** Legacy code-page conversion: lines of XML files written by the old Windows tool are in the
** system's ANSI code page; the import turns each into UTF-8 with iconv.  Bytes the code page
** does not define (0x81, 0x8D, 0x8F, 0x90, 0x9D of CP1252) are kept as the code point of the
** same value, as the Windows conversion did, so no line is ever refused for its content.
*/
#include "platform/platform.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

/* One converter per thread, reopened when the setting names another code page. */
struct Converter {
  std::string name;
  iconv_t cd = (iconv_t)-1;
  bool ascii_identity = false; /* bytes 0x01..0x7F map to themselves */

  ~Converter() { close(); }
  void close() {
    if (cd != (iconv_t)-1) iconv_close(cd);
    cd = (iconv_t)-1;
    name.clear();
  }
};

thread_local Converter tls_conv;

bool check_ascii_identity(iconv_t cd) {
  char in[128];
  char out[512];
  for (int i = 1; i < 128; i++) in[i - 1] = (char)i;
  char *ip = in;
  size_t il = 127;
  char *op = out;
  size_t ol = sizeof(out);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  return r != (size_t)-1 && il == 0 && (size_t)(op - out) == 127 && memcmp(in, out, 127) == 0;
}

Converter *get_converter() {
  const char *name = platform_setting("ORVO_LEGACY_CODEPAGE", "CP1252");
  if (name == nullptr || name[0] == '\0') return nullptr;
  Converter &c = tls_conv;
  if (c.cd != (iconv_t)-1 && c.name == name) return &c;
  c.close();
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == (iconv_t)-1) return nullptr;
  c.cd = cd;
  c.name = name;
  c.ascii_identity = check_ascii_identity(cd);
  return &c;
}

/* Appends the UTF-8 form of the code point `b` (0..255). */
char *put_byte_code_point(char *op, unsigned char b) {
  if (b < 0x80) {
    *op++ = (char)b;
  } else {
    *op++ = (char)(0xC0 | (b >> 6));
    *op++ = (char)(0x80 | (b & 0x3F));
  }
  return op;
}

}  // namespace

int platform_legacy_codepage_usable(void) {
  try {
    return get_converter() != nullptr ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

char *platform_legacy_to_utf8(const char *text) {
  if (text == nullptr) return nullptr;
  try {
    Converter *c = get_converter();
    if (c == nullptr) return nullptr;
    size_t len = strlen(text);

    /* Plain ASCII needs no conversion in any ASCII-compatible code page; shift and escape
    ** bytes are left to iconv since they change the state of stateful encodings. */
    if (c->ascii_identity) {
      bool plain = true;
      for (size_t i = 0; i < len; i++) {
        unsigned char b = (unsigned char)text[i];
        if (b >= 0x80 || b == 0x0E || b == 0x0F || b == 0x1B) {
          plain = false;
          break;
        }
      }
      if (plain) {
        char *r = (char *)malloc(len + 1);
        if (r) memcpy(r, text, len + 1);
        return r;
      }
    }

    if (len > (((size_t)-1) - 16) / 4) return nullptr;
    size_t cap = 4 * len + 16; /* no code page yields more than 4 bytes of UTF-8 per byte */
    char *out = (char *)malloc(cap);
    if (out == nullptr) return nullptr;
    char *ip = const_cast<char *>(text);
    size_t il = len;
    char *op = out;
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
    while (il > 0) {
      size_t ol = cap - 1 - (size_t)(op - out);
      size_t r = iconv(c->cd, &ip, &il, &op, &ol);
      if (r != (size_t)-1) break;
      if (errno == EILSEQ || errno == EINVAL) {
        /* Undefined or cut-off sequence: its first byte stands for itself. */
        if ((size_t)(cap - 1 - (size_t)(op - out)) < 2) {
          errno = E2BIG;
        } else {
          op = put_byte_code_point(op, (unsigned char)*ip);
          ip++;
          il--;
          iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
          continue;
        }
      }
      if (errno == E2BIG) {
        size_t used = (size_t)(op - out);
        if (cap > ((size_t)-1) / 2) {
          free(out);
          return nullptr;
        }
        char *grown = (char *)realloc(out, cap * 2);
        if (grown == nullptr) {
          free(out);
          return nullptr;
        }
        out = grown;
        op = out + used;
        cap *= 2;
        continue;
      }
      free(out);
      return nullptr;
    }
    /* Flush the shift state of stateful encodings. */
    size_t ol = cap - 1 - (size_t)(op - out);
    iconv(c->cd, nullptr, nullptr, &op, &ol);
    *op = '\0';
    return out;
  } catch (...) {
    return nullptr;
  }
}
