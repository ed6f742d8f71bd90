/*
** The import's value keeper: a column value of a line, unescaped as its pieces pass, of which
** only what the column's type reads is kept, so that a value of any length takes no more memory
** than its column can hold.  It knows neither lines nor files nor the database.
*/
#include "rowdb/rowdb_xml_private.h"

#include <stdint.h>
#include <string.h>

namespace rowdb_xml {

void ValueKeeper::begin(Mode mode, size_t cap) {
  mode_ = mode;
  cap_ = cap;
  /* A few bytes past the cap show whether the cut splits a character (rowdb_text_fit). */
  keep_ = cap < SIZE_MAX - ROWDB_TEXT_CUT_LOOKAHEAD ? cap + ROWDB_TEXT_CUT_LOOKAHEAD : cap;
  full_ = mode == TEXT && cap == 0;
  out_.clear();
  npend_ = 0;
  number_ = LEAD;
  digits_ = 0;
  if (mode == NUMBER) memset(lead_seen_, 0, sizeof(lead_seen_));
}

void ValueKeeper::begin_for(const rowdb_column *col) {
  size_t field = col->size > 0 ? (size_t)col->size - 1 : 0;
  switch (col->type) {
    case ROWDB_INT:
    case ROWDB_TIME:
      begin(NUMBER, 0);
      break;
    case ROWDB_TEXT:
      begin(TEXT, field);
      break;
    case ROWDB_PWD: {
      /* "PWD:" and the digits rowdb_pwd_decrypt reads (it reads no more, whatever follows);
      ** or a plain text cut to the field. */
      size_t pwd = 4 + ROWDB_PWD_HEX_MAX;
      begin(TEXT, field > pwd ? field : pwd);
      break;
    }
    default:
      begin(TEXT, 0); /* the column is only cleared */
      break;
  }
}

void ValueKeeper::feed(const char *p, size_t n) {
  if (mode_ == RAW) {
    out_.append(p, n);
    return;
  }
  while (n > 0 && !full_) {
    if (npend_ > 0) {
      pending_byte(*p++);
      n--;
      continue;
    }
    const char *amp = (const char *)memchr(p, '&', n);
    size_t run = amp ? (size_t)(amp - p) : n;
    put(p, run);
    p += run;
    n -= run;
    if (amp != nullptr) {
      pend_[npend_++] = '&';
      p++;
      n--;
    }
  }
}

void ValueKeeper::finish() {
  if (npend_ > 0 && !full_) put(pend_, npend_);
  npend_ = 0;
  if (mode_ == TEXT && out_.size() > cap_) out_.resize(rowdb_text_fit(out_.c_str(), cap_));
}

void ValueKeeper::pending_byte(char c) {
  pend_[npend_++] = c;
  for (const Entity &e : kEntities) {
    if (npend_ <= e.len && memcmp(pend_, e.text, npend_) == 0) {
      if (npend_ == e.len) {
        npend_ = 0;
        put(&e.ch, 1);
      }
      return;
    }
  }
  /* No entity begins so: the '&' stands for itself and the bytes after it are read again. */
  char rest[kLongestEntity];
  size_t nrest = npend_ - 1;
  memcpy(rest, pend_ + 1, nrest);
  npend_ = 0;
  put("&", 1);
  feed(rest, nrest);
}

/* Unescaped bytes. */
void ValueKeeper::put(const char *p, size_t n) {
  if (mode_ == TEXT) {
    size_t room = keep_ - out_.size();
    if (n >= room) {
      out_.append(p, room);
      full_ = true;
    } else {
      out_.append(p, n);
    }
    return;
  }
  for (size_t i = 0; i < n && !full_; i++) put_number_byte(p[i]);
}

void ValueKeeper::put_number_byte(char c) {
  bool digit = c >= '0' && c <= '9';
  if (number_ == LEAD) {
    if (!digit && c != '+' && c != '-') {
      unsigned char b = (unsigned char)c;
      if (!(lead_seen_[b / 8] & (1u << (b % 8)))) {
        lead_seen_[b / 8] |= (unsigned char)(1u << (b % 8));
        out_.push_back(c);
      }
      return;
    }
    number_ = DIGITS;
    if (!digit) {
      out_.push_back(c);
      return;
    }
  }
  if (!digit) {
    full_ = true;
    return;
  }
  if (digits_ == 0 && c == '0') return; /* a leading zero adds nothing */
  out_.push_back(c);
  if (++digits_ == kSaturatingDigits) full_ = true;
}

}  // namespace rowdb_xml
