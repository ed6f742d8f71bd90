/*
** Legacy code page: lines of XML files written by the old Windows tool are in the system's ANSI
** code page, and the import turns them into UTF-8 with iconv, a whole line at a time or in
** pieces of a line.  Bytes the code page does not define (0x81, 0x8D, 0x8F, 0x90, 0x9D of
** CP1252) are kept as the code point of the same value, as the Windows conversion did, so no
** line is ever refused for its content.  Also here: the strict UTF-8 check that tells such lines
** from lines in UTF-8.
*/
#include "platform/platform_private.h"

#include <errno.h>
#include <iconv.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace {

/* An iconv handle to UTF-8 from the code page `name`. */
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
  void reset_state() { iconv(cd, nullptr, nullptr, nullptr, nullptr); }
};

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

/* Points `c` at the code page the setting names now (kept open while the name stays); false
** when the setting is empty or iconv does not know the name. */
bool open_converter(Converter *c) {
  const char *name = platform_setting("ORVO_LEGACY_CODEPAGE", "CP1252");
  if (name == nullptr || name[0] == '\0') return false;
  if (c->cd != (iconv_t)-1 && c->name == name) return true;
  c->close();
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == (iconv_t)-1) return false;
  c->cd = cd;
  c->name = name;
  c->ascii_identity = check_ascii_identity(cd);
  return true;
}

/* Plain ASCII needs no conversion in any code page whose ASCII maps to itself; shift and escape
** bytes are left to iconv since they change the state of stateful encodings. */
bool plain_ascii(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char b = (unsigned char)p[i];
    if (b >= 0x80 || b == 0x0E || b == 0x0F || b == 0x1B) return false;
  }
  return true;
}

/* Appends the UTF-8 form of the code point `b` (0..255). */
void put_byte_code_point(std::string *out, unsigned char b) {
  if (b < 0x80) {
    out->push_back((char)b);
  } else {
    out->push_back((char)(0xC0 | (b >> 6)));
    out->push_back((char)(0x80 | (b & 0x3F)));
  }
}

/* Converts `len` bytes with the converter's current state and appends the UTF-8 to *out.  A
** sequence that is undefined, or cut at the end of the text's `last` piece, stands for its first
** byte, which becomes its own code point; a sequence cut at the end of an earlier piece goes to
** *carry, to be completed by the next piece.  `last` also ends the shift state.  False when iconv
** fails otherwise.  Throws std::bad_alloc. */
bool convert_run(iconv_t cd, const char *in, size_t len, bool last, std::string *carry,
                 std::string *out) {
  char buf[16384];
  char *ip = const_cast<char *>(in);
  size_t il = len;
  while (il > 0) {
    char *op = buf;
    size_t ol = sizeof(buf);
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    int err = errno;
    out->append(buf, (size_t)(op - buf));
    if (r != (size_t)-1) break;
    if (err == E2BIG) continue;
    if (err == EINVAL && !last) {
      carry->assign(ip, il);
      il = 0;
      break;
    }
    if (err == EILSEQ || err == EINVAL) {
      put_byte_code_point(out, (unsigned char)*ip);
      ip++;
      il--;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    return false;
  }
  if (last) {
    char *op = buf;
    size_t ol = sizeof(buf);
    iconv(cd, nullptr, nullptr, &op, &ol);
    out->append(buf, (size_t)(op - buf));
  }
  return true;
}

/* The converter of platform_legacy_to_utf8, one per thread, reopened when the setting names
** another code page. */
thread_local Converter tls_conv;

}  // namespace

int platform_legacy_codepage_usable(void) {
  try {
    return open_converter(&tls_conv) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

struct platform_legacy_stream {
  Converter conv;
  std::string carry;       /* a sequence cut at the end of the last piece */
  bool converting = false; /* a piece of this text went through iconv */
};

char *platform_legacy_to_utf8(const char *text) {
  if (text == nullptr) return nullptr;
  try {
    Converter *c = &tls_conv;
    if (!open_converter(c)) return nullptr;
    size_t len = strlen(text);
    std::string out;
    if (c->ascii_identity && plain_ascii(text, len)) {
      out.assign(text, len);
    } else {
      c->reset_state();
      if (!convert_run(c->cd, text, len, true, nullptr, &out)) return nullptr;
    }
    char *r = (char *)malloc(out.size() + 1);
    if (r) memcpy(r, out.c_str(), out.size() + 1);
    return r;
  } catch (...) {
    return nullptr;
  }
}

platform_legacy_stream *platform_legacy_stream_open(void) {
  platform_legacy_stream *s = new (std::nothrow) platform_legacy_stream;
  if (s == nullptr) return nullptr;
  bool ok = false;
  try {
    ok = open_converter(&s->conv);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    delete s;
    return nullptr;
  }
  s->conv.reset_state();
  return s;
}

void platform_legacy_stream_close(platform_legacy_stream *s) { delete s; }

void platform_legacy_stream_reset(platform_legacy_stream *s) {
  if (s == nullptr) return;
  s->carry.clear();
  s->converting = false;
  s->conv.reset_state();
}

int platform_legacy_stream_piece(platform_legacy_stream *s, const char *in, size_t len, int last,
                                 std::string *out) {
  if (s == nullptr || out == nullptr || (in == nullptr && len > 0)) return 1;
  try {
    /* While the text is plain ASCII its bytes stand for themselves and the state stays the
    ** initial one; from its first other piece on, iconv takes every byte. */
    if (!s->converting && s->conv.ascii_identity && plain_ascii(in, len)) {
      if (len > 0) out->append(in, len);
      return 0;
    }
    s->converting = true;
    if (s->carry.empty())
      return convert_run(s->conv.cd, in, len, last != 0, &s->carry, out) ? 0 : 1;
    std::string joined;
    joined.swap(s->carry);
    joined.append(in, len);
    return convert_run(s->conv.cd, joined.data(), joined.size(), last != 0, &s->carry, out) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

/* ---- strict UTF-8 ---- */

void platform_utf8_check_init(platform_utf8_check *c) {
  c->need = 0;
  c->lo = 0x80;
  c->hi = 0xBF;
  c->bad = 0;
}

void platform_utf8_check_piece(platform_utf8_check *c, const char *text, size_t len) {
  if (c->bad) return;
  const unsigned char *p = (const unsigned char *)text;
  const unsigned char *end = p + len;
  unsigned need = c->need;
  unsigned char lo = c->lo, hi = c->hi;
  while (p < end) {
    if (need > 0) {
      unsigned char b = *p++;
      if (b < lo || b > hi) {
        c->bad = 1;
        return;
      }
      need--;
      lo = 0x80;
      hi = 0xBF;
      continue;
    }
    /* Runs of ASCII, eight bytes at a time. */
    while (end - p >= 8) {
      uint64_t w;
      memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char b = *p++;
    if (b < 0x80) continue;
    /* The lead byte fixes the length and the range of the first continuation byte, which
    ** rules out overlong forms (C0, C1, E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and
    ** code points above U+10FFFF (F4 90.., F5..FF). */
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
      need = 2;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      c->bad = 1;
      return;
    }
  }
  c->need = (unsigned char)need;
  c->lo = lo;
  c->hi = hi;
}

int platform_utf8_check_strict(const platform_utf8_check *c) {
  return !c->bad && c->need == 0 ? 1 : 0;
}
