// Password-column cipher: digits checked against the openssl command-line tool, round trips of
// every password length a field can hold, the key setting, refusals and threads.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rowdb/rowdb_private.h"
#include "test_support.h"

namespace {

const char kDefaultKey[] = "vzqa-817wygRBuhCx603j72b";

std::string Hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Ciphertext of `plain` as the openssl tool computes it (DES-CBC, zero IV, key's first 8
// bytes), in uppercase hex.  Fails the test when the tool or its legacy provider is missing.
std::string OpensslDigits(const std::string &plain, const std::string &key) {
  char dir[] = "/tmp/crypto_test_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return "";
  }
  std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  FILE *f = fopen(in.c_str(), "wb");
  fwrite(plain.data(), 1, plain.size(), f);
  fclose(f);
  std::string cmd = "openssl enc -des-cbc -provider legacy -provider default -K " +
                    Hex((const unsigned char *)key.data(), 8) + " -iv 0000000000000000 -in " + in +
                    " -out " + out + " 2>&1";
  int rc = system(cmd.c_str());
  EXPECT_EQ(rc, 0) << "openssl enc with the legacy provider failed: " << cmd;
  std::string digits;
  f = fopen(out.c_str(), "rb");
  if (f != nullptr) {
    unsigned char buf[2048];
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    digits = Hex(buf, n);
  }
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir);
  return digits;
}

std::string Encrypt(const std::string &plain, int *rc = nullptr) {
  char hex[ROWDB_PWD_HEX_MAX + 1];
  int size = (int)sizeof(hex);
  int r = rowdb_pwd_encrypt(plain.c_str(), hex, &size);
  if (rc) *rc = r;
  if (r == 0) {
    EXPECT_EQ((size_t)size, strlen(hex) + 1);
  }
  return hex;
}

std::string Decrypt(const std::string &digits, int field = 512) {
  std::vector<char> text(field, 'x');
  int size = field;
  EXPECT_EQ(rowdb_pwd_decrypt(digits.c_str(), text.data(), &size), 0);
  return std::string(text.data());
}

class CryptoTest : public orvo_test::TempDirTest {};

TEST_F(CryptoTest, DigitsMatchOpensslTool) {
  const std::string cases[] = {"a",
                               "secret",
                               "12345678",
                               std::string(63, 'p'),
                               std::string(300, 'q') + "tail",
                               "O'Brien \"x\" \xC3\xA4"};
  for (const std::string &p : cases) {
    EXPECT_EQ(Encrypt(p), OpensslDigits(p, kDefaultKey)) << "password of " << p.size();
  }
  setenv("ORVO_PWD_KEY", "Another-key-of-any-length", 1);
  EXPECT_EQ(Encrypt("secret"), OpensslDigits("secret", "Another-key-of-any-length"));
}

TEST_F(CryptoTest, EveryFieldLengthRoundTrips) {
  struct Case {
    size_t len;
    size_t digits;
  } cases[] = {{1, 16},    {7, 16},    {8, 32},    {15, 32},   {63, 128},
               {223, 448}, {224, 464}, {225, 464}, {232, 480}, {511, 1024}};
  for (const Case &c : cases) {
    std::string p;
    for (size_t i = 0; i < c.len; i++) p += (char)('!' + i % 90);
    std::string digits = Encrypt(p);
    EXPECT_EQ(digits.size(), c.digits) << c.len;
    EXPECT_EQ(Decrypt(digits), p) << c.len;
    EXPECT_EQ(Encrypt(p), digits) << "deterministic under one key";
  }
}

TEST_F(CryptoTest, EmptyPasswordHasAllZeroForm) {
  std::string digits = Encrypt("");
  EXPECT_EQ(digits, std::string(512, '0'));
  EXPECT_EQ(Decrypt(digits), "");
  // Under any key, also one whose D(0) block happens to look padded.
  setenv("ORVO_PWD_KEY", "zzzzzzzz", 1);
  EXPECT_EQ(Decrypt(digits), "");
  // Longer than any field: the all-zero form, as for the empty text.
  EXPECT_EQ(Encrypt(std::string(600, 'x')), std::string(512, '0'));
}

TEST_F(CryptoTest, ReadingDigits) {
  std::string digits = Encrypt("Passw0rd");
  std::string lower = digits;
  for (char &c : lower) c = (char)tolower((unsigned char)c);
  EXPECT_EQ(Decrypt(lower), "Passw0rd");
  EXPECT_EQ(Decrypt(digits + "7"), "Passw0rd") << "a lone last digit is ignored";
  EXPECT_EQ(Decrypt("zz"), "");
  EXPECT_EQ(Decrypt(""), "");
  EXPECT_EQ(Decrypt(digits.substr(0, 8)), "") << "not a whole block";
  // More digits than the longest ciphertext: only the first 1024 are read.
  EXPECT_EQ(Decrypt(std::string(1030, '1')), "");
  // The output keeps within its field.
  EXPECT_EQ(Decrypt(Encrypt("abcdefghij"), 5), "abcd");
}

TEST_F(CryptoTest, KeySetting) {
  std::string digits = Encrypt("hunter2");
  setenv("ORVO_PWD_KEY", "vzqa-817 only the first eight bytes act", 1);
  EXPECT_EQ(Decrypt(digits), "hunter2");
  setenv("ORVO_PWD_KEY", "Xzqa-817wygRBuhCx603j72b", 1);
  EXPECT_NE(Decrypt(digits), "hunter2");
  EXPECT_EQ(rowdb_pwd_key_usable(), 1);

  setenv("ORVO_PWD_KEY", "short", 1);
  EXPECT_EQ(rowdb_pwd_key_usable(), 0);
  int rc = 0;
  EXPECT_EQ(Encrypt("hunter2", &rc), "");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Decrypt(digits), "");
  setenv("ORVO_PWD_KEY", "", 1);
  EXPECT_EQ(rowdb_pwd_key_usable(), 0);
}

TEST_F(CryptoTest, CipherPassesItsKnownAnswerTest) { EXPECT_EQ(rowdb_pwd_cipher_usable(), 1); }

// The import's decipher says which values cannot be read; the field is filled as the lenient
// routine fills it either way.
TEST_F(CryptoTest, CheckedDecipherTellsWhatCannotBeRead) {
  std::string good = Encrypt("Passw0rd");
  std::string lower = good;
  for (char &c : lower) c = (char)tolower((unsigned char)c);
  struct Case {
    const char *what;
    std::string digits;
    int rc;
  } cases[] = {
      {"good", good, 0},
      {"lower case", lower, 0},
      {"all-zero form", std::string(512, '0'), 0},
      {"short all-zero form", "0000000000000000", 0},
      {"no digits", "", 1},
      {"odd count", good + "7", 1},
      {"not hex", good.substr(0, 14) + "zz", 1},
      {"sign in a pair", "+1" + good.substr(2), 1},
      {"not a whole block", good.substr(0, 8), 1},
      {"more than 1024 digits", std::string(1030, '1'), 1},
      {"bad padding", std::string(15, '1') + "2", 1},
  };
  for (const Case &c : cases) {
    std::vector<char> text(64, 'x');
    EXPECT_EQ(rowdb_pwd_decrypt_checked(c.digits.c_str(), text.data(), 64), c.rc) << c.what;
    EXPECT_EQ(std::string(text.data()), Decrypt(c.digits, 64)) << c.what;
  }
  EXPECT_EQ(rowdb_pwd_decrypt_checked(nullptr, nullptr, 0), 1);

  setenv("ORVO_PWD_KEY", "Xzqa-817wygRBuhCx603j72b", 1);
  EXPECT_EQ(rowdb_pwd_decrypt_checked(good.c_str(), std::vector<char>(64).data(), 64), 1)
      << "another key";
  setenv("ORVO_PWD_KEY", "short", 1);
  EXPECT_EQ(rowdb_pwd_decrypt_checked(good.c_str(), std::vector<char>(64).data(), 64), 1);
  EXPECT_EQ(
      rowdb_pwd_decrypt_checked(std::string(512, '0').c_str(), std::vector<char>(64).data(), 64), 0)
      << "the empty password under any key";
}

TEST_F(CryptoTest, EncryptNeedsRoomForDigits) {
  char hex[20];
  int size = (int)sizeof(hex);
  EXPECT_EQ(rowdb_pwd_encrypt("123456789", hex, &size), 1) << "32 digits do not fit 20";
  EXPECT_EQ(hex[0], '\0');
  size = (int)sizeof(hex);
  EXPECT_EQ(rowdb_pwd_encrypt("1234567", hex, &size), 0);
  EXPECT_EQ(size, 17);
}

TEST_F(CryptoTest, BufferRoutineRefusals) {
  unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char out[64];
  struct Case {
    const char *what;
    const unsigned char *in;
    int in_len;
    unsigned char *out;
    int capacity;
    bool null_len;
    const char *key;
  } cases[] = {
      {"in_len 0", in, 0, out, 64, false, kDefaultKey},
      {"in_len negative", in, -1, out, 64, false, kDefaultKey},
      {"out_len NULL", in, 8, out, 64, true, kDefaultKey},
      {"capacity 0", in, 8, out, 0, false, kDefaultKey},
      {"in NULL", nullptr, 8, out, 64, false, kDefaultKey},
      {"out NULL", in, 8, nullptr, 64, false, kDefaultKey},
      {"no margin", in, 8, out, 39, false, kDefaultKey},
      {"key NULL", in, 8, out, 64, false, nullptr},
      {"key short", in, 8, out, 64, false, "1234567"},
  };
  for (const Case &c : cases) {
    memset(out, 0xAB, sizeof(out));
    int len = c.capacity;
    EXPECT_EQ(crypto_des_cbc_buffer(c.in, c.in_len, c.out, c.null_len ? nullptr : &len, c.key,
                                    nullptr, 1),
              1)
        << c.what;
    EXPECT_EQ(len, c.capacity) << c.what;
    EXPECT_EQ(out[0], 0xAB) << c.what;
  }
  int len = 40;
  EXPECT_EQ(crypto_des_cbc_buffer(in, 8, out, &len, kDefaultKey, nullptr, 1), 0)
      << "8 + 32 fits 40";
  EXPECT_EQ(len, 16);
  EXPECT_EQ(out[16], 0);
}

TEST_F(CryptoTest, BufferRoutineIvAndBadPadding) {
  const unsigned char plain[] = "twelve bytes";
  unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char c1[64], c2[64], back[64];
  int n1 = 64, n2 = 64, nb = 64;
  ASSERT_EQ(crypto_des_cbc_buffer(plain, 12, c1, &n1, kDefaultKey, nullptr, 1), 0);
  ASSERT_EQ(crypto_des_cbc_buffer(plain, 12, c2, &n2, kDefaultKey, iv, 1), 0);
  EXPECT_NE(memcmp(c1, c2, 16), 0);
  ASSERT_EQ(crypto_des_cbc_buffer(c2, n2, back, &nb, kDefaultKey, iv, 0), 0);
  EXPECT_EQ(nb, 12);
  EXPECT_STREQ((const char *)back, (const char *)plain);

  // Deciphering under a wrong key fails on the padding (for this key pair it does).
  nb = 64;
  memset(back, 0xAB, sizeof(back));
  EXPECT_EQ(crypto_des_cbc_buffer(c1, n1, back, &nb, "Wrongkey", nullptr, 0), 1);
  EXPECT_EQ(nb, 0);
  EXPECT_EQ(back[0], 0);
}

TEST_F(CryptoTest, FileTwinMatchesBufferRoutine) {
  std::string plain;
  for (int i = 0; i < 3000; i++) plain += (char)(i * 7);
  FILE *in = tmpfile(), *enc = tmpfile(), *dec = tmpfile();
  ASSERT_TRUE(in && enc && dec);
  fwrite(plain.data(), 1, plain.size(), in);
  rewind(in);
  ASSERT_EQ(crypto_des_cbc_file(in, enc, kDefaultKey, 1), 0);
  long enc_len = ftell(enc);
  EXPECT_EQ(enc_len, 3000 / 8 * 8 + 8);
  rewind(enc);
  std::vector<unsigned char> c(enc_len);
  ASSERT_EQ(fread(c.data(), 1, c.size(), enc), c.size());

  std::vector<unsigned char> expect(3100);
  int n = (int)expect.size();
  ASSERT_EQ(crypto_des_cbc_buffer((const unsigned char *)plain.data(), 3000, expect.data(), &n,
                                  kDefaultKey, nullptr, 1),
            0);
  ASSERT_EQ(n, enc_len);
  EXPECT_EQ(memcmp(c.data(), expect.data(), n), 0);

  rewind(enc);
  ASSERT_EQ(crypto_des_cbc_file(enc, dec, kDefaultKey, 0), 0);
  EXPECT_EQ(ftell(dec), 3000);
  rewind(dec);
  std::string back(3000, '\0');
  ASSERT_EQ(fread(&back[0], 1, 3000, dec), 3000u);
  EXPECT_EQ(back, plain);

  rewind(in);
  EXPECT_EQ(crypto_des_cbc_file(in, dec, "short", 1), 1);
  fclose(in);
  fclose(enc);
  fclose(dec);
}

// A write that fails (a full disk) is a failure, whether fwrite itself reports it or only the
// flush of what the stream buffered.
TEST_F(CryptoTest, FileTwinReportsAFailedWrite) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (size_t size : {size_t(100), size_t(100000)}) {
    SCOPED_TRACE(size);
    FILE *in = tmpfile();
    FILE *out = fopen("/dev/full", "wb");
    ASSERT_TRUE(in && out);
    std::string plain(size, 'p');
    ASSERT_EQ(fwrite(plain.data(), 1, plain.size(), in), plain.size());
    rewind(in);
    EXPECT_EQ(crypto_des_cbc_file(in, out, kDefaultKey, 1), 1);
    fclose(in);
    fclose(out);
  }
}

TEST_F(CryptoTest, ThreadsDoNotDisturbEachOther) {
  std::vector<std::string> expect;
  for (int t = 0; t < 8; t++) expect.push_back(Encrypt("pw-" + std::to_string(t)));
  std::vector<int> bad(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &expect, &bad] {
      for (int i = 0; i < 200; i++) {
        char hex[ROWDB_PWD_HEX_MAX + 1];
        int size = (int)sizeof(hex);
        char text[64];
        int tsize = (int)sizeof(text);
        std::string p = "pw-" + std::to_string(t);
        rowdb_pwd_encrypt(p.c_str(), hex, &size);
        rowdb_pwd_decrypt(hex, text, &tsize);
        if (expect[t] != hex || p != text) bad[t]++;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << t;
}

// Ciphertext of `plain` (any bytes) under the password key, in digits.
std::string Cipher(const std::string &plain) {
  unsigned char out[600];
  int n = (int)sizeof(out);
  EXPECT_EQ(crypto_des_cbc_buffer((const unsigned char *)plain.data(), (int)plain.size(), out, &n,
                                  kDefaultKey, nullptr, 1),
            0);
  return Hex(out, (size_t)n);
}

// The digits are read as the cipher's rules read them: pairs from the start (upper- or
// lower-case, a lone last digit ignored), each pair by the standard base-16 conversion.  Only
// an enciphered value (whole blocks, not the all-zero form) can fail: when it does not decipher
// under the key, or its plain text holds a NUL byte, which no stored password holds.  Every
// other shape reads as the rules give, as a rule empty, and is no enciphered value; of those,
// bytes that are not whole blocks and not all zero are a value cut short.
TEST_F(CryptoTest, KindsOfStoredDigits) {
  const std::string good = Encrypt("Passw0rd");
  std::string lower = good, mixed = good;
  for (char &c : lower) c = (char)tolower((unsigned char)c);
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = (char)tolower((unsigned char)mixed[i]);
  setenv("ORVO_PWD_KEY", "Xzqa-817wygRBuhCx603j72b", 1);
  const std::string other_key = Encrypt("Passw0rd");
  unsetenv("ORVO_PWD_KEY");
  struct Case {
    const char *what;
    std::string digits;
    int kind;
    std::string text;
  } cases[] = {
      {"good", good, ROWDB_PWD_DECIPHERED, "Passw0rd"},
      {"lower case", lower, ROWDB_PWD_DECIPHERED, "Passw0rd"},
      {"mixed case", mixed, ROWDB_PWD_DECIPHERED, "Passw0rd"},
      {"odd count: the lone last digit is ignored", good + "7", ROWDB_PWD_DECIPHERED, "Passw0rd"},
      {"odd count in lower case", lower + "f", ROWDB_PWD_DECIPHERED, "Passw0rd"},
      {"digits beyond the longest ciphertext are not read", Encrypt(std::string(511, 'L')) + "41",
       ROWDB_PWD_DECIPHERED, std::string(63, 'L')},
      {"no digits", "", ROWDB_PWD_NOT_ENCIPHERED, ""},
      {"one digit", "7", ROWDB_PWD_NOT_ENCIPHERED, ""},
      {"half a block", good.substr(0, 8), ROWDB_PWD_CUT_SHORT, ""},
      {"half a block and a digit", good.substr(0, 9), ROWDB_PWD_CUT_SHORT, ""},
      {"a byte more than whole blocks", good + "41", ROWDB_PWD_CUT_SHORT, ""},
      {"pairs of no digits read as zero bytes", std::string(16, 'z'), ROWDB_PWD_NOT_ENCIPHERED, ""},
      {"bad padding", std::string(15, '1') + "2", ROWDB_PWD_FAILING, ""},
      {"sign in a pair", "+1" + good.substr(2), ROWDB_PWD_FAILING, ""},
      {"another key", other_key, ROWDB_PWD_FAILING, ""},
      {"plain text with a NUL byte", Cipher(std::string("ab\0cdefgh", 9)), ROWDB_PWD_FAILING, "ab"},
      {"plain text ending in a NUL byte", Cipher(std::string("abcdefg\0", 8)), ROWDB_PWD_FAILING,
       "abcdefg"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // The all-zero form of any length, odd ones too: the empty password, never failing.
  for (size_t n : {1, 2, 15, 16, 17, 510, 512, 1024, 1025, 1030, 3001})
    all.push_back({"all-zero form", std::string(n, '0'), ROWDB_PWD_NOT_ENCIPHERED, ""});
  for (const char *key : {(const char *)nullptr, "Another-key-of-the-shell"}) {
    orvo_test::setenv_or_clear("ORVO_PWD_KEY", key);
    for (const Case &c : all) {
      // The key's own; no key makes a value cut short whole.
      if (key != nullptr && c.kind != ROWDB_PWD_NOT_ENCIPHERED && c.kind != ROWDB_PWD_CUT_SHORT)
        continue;
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.digits.size()) +
                   (key ? " under another key" : ""));
      std::vector<char> text(64, 'x');
      int kind = -1;
      rowdb_pwd_decrypt_checked(c.digits.c_str(), text.data(), 64, &kind);
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(std::string(text.data()), c.text);
      // rowdb_pwd_decrypt reads the same text.
      EXPECT_EQ(Decrypt(c.digits, 64), c.text);
    }
  }
  // Without a usable key every enciphered value fails; the all-zero form still reads.
  setenv("ORVO_PWD_KEY", "short", 1);
  int kind = -1;
  std::vector<char> text(64, 'x');
  rowdb_pwd_decrypt_checked(good.c_str(), text.data(), 64, &kind);
  EXPECT_EQ(kind, ROWDB_PWD_FAILING);
  rowdb_pwd_decrypt_checked(std::string(512, '0').c_str(), text.data(), 64, &kind);
  EXPECT_EQ(kind, ROWDB_PWD_NOT_ENCIPHERED);
}

}  // namespace
