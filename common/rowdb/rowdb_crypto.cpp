/*
** Password-column cipher: single DES in CBC mode with EVP padding, the first 8 bytes of the key
** text as key, a zero IV by default, stored as "PWD:" and uppercase hexadecimal.  OpenSSL 3 keeps
** single DES in its legacy provider; it is loaded together with the default provider once per
** process and checked once against a known answer, so the routines here share no other state
** and may run on several threads at once.  Without a cipher that passes the check no password
** is written and none reads as anything but empty.
*/
#include "rowdb/rowdb_private.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "platform/platform.h"

namespace {

const char kDefaultPwdKey[] = "vzqa-817wygRBuhCx603j72b";
const int kDesKeyBytes = 8;
const int kDesBlockBytes = 8;

/* Room the buffer routine wants beyond its input: a padding block and the terminating NUL. */
const int kCipherMargin = 32;

/* Longest password enciphered: a 512-byte field holds 511 bytes, which pad to 512. */
const int kPwdMaxPlain = 511;
const int kPwdMaxCipher = 512;

/* The empty password is stored as this many zero ciphertext bytes (512 "0" digits). */
const int kPwdZeroFormBytes = 256;

/* Known answer of the cipher check, as the openssl command-line tool enciphers it: two blocks
** of text and a block of padding, so chaining and padding are checked as well. */
const char kKatKey[] = "Kat-Key8";
const unsigned char kKatPlain[] = "Orvo Vantrel KAT";
const int kKatPlainLen = 16;
const unsigned char kKatCipher[] = {0x69, 0xA0, 0xC9, 0x2A, 0x3C, 0xBE, 0x3C, 0x88,
                                    0xB9, 0x0A, 0xDF, 0x7B, 0x6E, 0xF1, 0xF7, 0xD0,
                                    0x0F, 0x6B, 0x37, 0x27, 0x9A, 0xC1, 0xFB, 0x80};
static_assert(sizeof(kKatPlain) == kKatPlainLen + 1 && sizeof(kKatCipher) == kKatPlainLen + 8,
              "the known answer is two blocks and a padding block");

/* Loaded once and kept for the life of the process (never unloaded): the handles are held so
** that the providers stay owned also when the legacy one cannot be loaded. */
std::once_flag g_des_once;
OSSL_PROVIDER *g_default_provider = nullptr;
OSSL_PROVIDER *g_legacy_provider = nullptr;
EVP_CIPHER *g_des_cbc = nullptr;

/* Single DES CBC from the legacy provider, or NULL when the library cannot supply it. */
const EVP_CIPHER *des_cbc(void) {
  std::call_once(g_des_once, [] {
    /* Loading a provider explicitly stops the default one loading by itself: load both. */
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    g_des_cbc = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
  });
  return g_des_cbc;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CtxFree> CtxPtr;

bool key_usable(const char *key) { return key != nullptr && strlen(key) >= (size_t)kDesKeyBytes; }

/* A cipher context set up for DES CBC under the key's first 8 bytes; NULL on failure.  The key
** length is not asked to follow the key text: DES takes its fixed 8 bytes. */
CtxPtr make_ctx(const char *key, const unsigned char *iv, int encrypt) {
  static const unsigned char kZeroIv[8] = {0};
  const EVP_CIPHER *cipher = des_cbc();
  if (cipher == nullptr || !key_usable(key)) return CtxPtr();
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, (const unsigned char *)key, iv ? iv : kZeroIv,
                        encrypt ? 1 : 0) != 1) {
    return CtxPtr();
  }
  return ctx;
}

const char *pwd_key(void) { return platform_setting("ORVO_PWD_KEY", kDefaultPwdKey); }

/* Whether single DES enciphers and deciphers the known answer. */
bool cipher_gives_known_answer(void) {
  unsigned char out[64];
  int n = (int)sizeof(out);
  if (crypto_des_cbc_buffer(kKatPlain, kKatPlainLen, out, &n, kKatKey, nullptr, 1) != 0 ||
      n != (int)sizeof(kKatCipher) || memcmp(out, kKatCipher, sizeof(kKatCipher)) != 0) {
    return false;
  }
  n = (int)sizeof(out);
  return crypto_des_cbc_buffer(kKatCipher, (int)sizeof(kKatCipher), out, &n, kKatKey, nullptr, 0) ==
             0 &&
         n == kKatPlainLen && memcmp(out, kKatPlain, (size_t)kKatPlainLen) == 0;
}

/* True for digits as the writer gives them: whole pairs of hexadecimal digits, one ciphertext
** at most. */
bool digits_well_formed(const char *hex) {
  size_t n = strlen(hex);
  return n > 0 && n % 2 == 0 && n <= 2 * (size_t)kPwdMaxCipher &&
         strspn(hex, "0123456789ABCDEFabcdef") == n;
}

/* What decipher() found in the digits. */
struct Reading {
  int kind;       /* RowdbPwdKind */
  bool strict_ok; /* well formed, and deciphered or the all-zero form */
};

/* The one decipher behind rowdb_pwd_decrypt and rowdb_pwd_decrypt_checked: fills the field as
** the cipher's rules read the digits (pairs from the start, a lone last digit ignored, each by
** strtoul's base-16 conversion, at most kPwdMaxCipher of them; what cannot be deciphered reads
** as empty), and tells what they were. */
Reading decipher(const char *hex, char *text, int text_size) {
  memset(text, 0, (size_t)text_size);
  if (hex == nullptr) return {ROWDB_PWD_NOT_ENCIPHERED, false};

  unsigned char cipher[kPwdMaxCipher];
  int cipher_len = 0;
  bool all_zero = true;
  while (cipher_len < kPwdMaxCipher && hex[2 * cipher_len] != '\0' &&
         hex[2 * cipher_len + 1] != '\0') {
    char pair[3] = {hex[2 * cipher_len], hex[2 * cipher_len + 1], '\0'};
    unsigned char byte = (unsigned char)(strtoul(pair, nullptr, 16) & 0xFF);
    if (byte != 0) all_zero = false;
    cipher[cipher_len++] = byte;
  }
  bool well_formed = digits_well_formed(hex);
  /* The all-zero form stands for the empty password under every key.  Anything but whole
  ** blocks is no ciphertext at all and cannot decipher: neither is an enciphered value, but a
  ** value cut short held a password that is now lost. */
  if (cipher_len == 0 || all_zero) return {ROWDB_PWD_NOT_ENCIPHERED, well_formed};
  if (cipher_len % kDesBlockBytes != 0) return {ROWDB_PWD_CUT_SHORT, false};
  if (!rowdb_pwd_cipher_usable()) return {ROWDB_PWD_FAILING, false};

  unsigned char plain[kPwdMaxCipher + kCipherMargin];
  int plain_len = (int)sizeof(plain);
  if (crypto_des_cbc_buffer(cipher, cipher_len, plain, &plain_len, pwd_key(), nullptr, 0))
    return {ROWDB_PWD_FAILING, false};
  size_t len = strnlen((const char *)plain, (size_t)plain_len);
  plain[plain_len] = 0; /* within the margin: the plain text is never longer than the cipher */
  memcpy(text, plain, rowdb_text_fit((const char *)plain, (size_t)text_size - 1));
  /* No password is stored with a NUL byte in it: a plain text that holds one came out of a
  ** ciphertext that only passed the padding check by chance (another key, damage). */
  return {len == (size_t)plain_len ? ROWDB_PWD_DECIPHERED : ROWDB_PWD_FAILING, well_formed};
}

}  // namespace

int crypto_des_cbc_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len,
                          const char *key, const unsigned char *iv, int encrypt) {
  if (in_len <= 0 || out_len == nullptr || *out_len <= 0 || in == nullptr || out == nullptr)
    return 1;
  if (in_len > *out_len - kCipherMargin) return 1;
  if (!key_usable(key)) return 1;
  int capacity = *out_len;
  memset(out, 0, (size_t)capacity);
  *out_len = 0;
  CtxPtr ctx = make_ctx(key, iv, encrypt);
  if (!ctx) return 1;
  int n = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, in_len) != 1) {
    memset(out, 0, (size_t)capacity);
    return 1;
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) {
    memset(out, 0, (size_t)capacity);
    return 1;
  }
  *out_len = n + tail;
  out[n + tail] = 0;
  return 0;
}

int crypto_des_cbc_file(FILE *in, FILE *out, const char *key, int encrypt) {
  if (in == nullptr || out == nullptr) return 1;
  CtxPtr ctx = make_ctx(key, nullptr, encrypt);
  if (!ctx) return 1;
  unsigned char inbuf[1024];
  unsigned char outbuf[1024 + kCipherMargin];
  for (;;) {
    size_t got = fread(inbuf, 1, sizeof(inbuf), in);
    if (got == 0) break;
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), outbuf, &n, inbuf, (int)got) != 1) return 1;
    if (fwrite(outbuf, 1, (size_t)n, out) != (size_t)n) return 1;
  }
  int n = 0;
  if (EVP_CipherFinal_ex(ctx.get(), outbuf, &n) != 1) return 1;
  if (fwrite(outbuf, 1, (size_t)n, out) != (size_t)n) return 1;
  /* What the stream still buffers can fail too. */
  return fflush(out) == 0 ? 0 : 1;
}

int rowdb_pwd_key_usable(void) { return key_usable(pwd_key()) ? 1 : 0; }

int rowdb_pwd_cipher_usable(void) {
  static const bool usable = cipher_gives_known_answer();
  return usable ? 1 : 0;
}

int rowdb_pwd_encrypt(const char *text, char *hex, int *hex_size) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (hex == nullptr || hex_size == nullptr || *hex_size <= 0) return 1;
  memset(hex, 0, (size_t)*hex_size);
  const char *key = pwd_key();
  /* Not even the all-zero form without a working cipher: a hosting process would otherwise
  ** replace passwords it could not read by the empty one. */
  if (!key_usable(key) || !rowdb_pwd_cipher_usable()) return 1;

  unsigned char cipher[kPwdMaxCipher + kCipherMargin];
  int cipher_len = kPwdZeroFormBytes;
  memset(cipher, 0, sizeof(cipher));
  size_t len = text ? strlen(text) : 0;
  if (len > 0 && len <= (size_t)kPwdMaxPlain) {
    int capacity = (int)sizeof(cipher);
    /* A password that cannot be enciphered must not be stored as something else. */
    if (crypto_des_cbc_buffer((const unsigned char *)text, (int)len, cipher, &capacity, key,
                              nullptr, 1)) {
      return 1;
    }
    cipher_len = capacity;
  }
  if (2 * cipher_len + 1 > *hex_size) return 1;
  for (int i = 0; i < cipher_len; i++) {
    hex[2 * i] = kDigits[cipher[i] >> 4];
    hex[2 * i + 1] = kDigits[cipher[i] & 15];
  }
  *hex_size = 2 * cipher_len + 1;
  return 0;
}

int rowdb_pwd_decrypt(const char *hex, char *text, int *text_size) {
  if (text == nullptr || text_size == nullptr || *text_size <= 0) return 0;
  decipher(hex, text, *text_size);
  return 0;
}

int rowdb_pwd_decrypt_checked(const char *hex, char *text, int text_size, int *kind) {
  if (kind != nullptr) *kind = ROWDB_PWD_NOT_ENCIPHERED;
  if (text == nullptr || text_size <= 0) return 1;
  Reading r = decipher(hex, text, text_size);
  if (kind != nullptr) *kind = r.kind;
  return r.strict_ok ? 0 : 1;
}
