// Tests of the platform layer's saturating decimal conversions, path joining, the strict UTF-8
// check and the legacy code-page conversion in pieces.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

TEST(PlatformAtoi, SaturatesOtherwiseReadsLikeAtoi) {
  struct Case { const char *text; long long ll; int i; } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"  \t\n-17xyz", -17, -17},
      {"+8", 8, 8},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"+-1", 0, 0},
      {" 1 2", 1, 1},
      {"007", 7, 7},
      {"2147483647", 2147483647LL, INT_MAX},
      {"2147483648", 2147483648LL, INT_MAX},
      {"-2147483648", -2147483648LL, INT_MIN},
      {"-2147483649", -2147483649LL, INT_MIN},
      {"4294974304", 4294974304LL, INT_MAX},  // never 7008
      {"9223372036854775807", LLONG_MAX, INT_MAX},
      {"9223372036854775808", LLONG_MAX, INT_MAX},
      {"-9223372036854775808", LLONG_MIN, INT_MIN},
      {"-9223372036854775809", LLONG_MIN, INT_MIN},
      {"99999999999999999999999999999x", LLONG_MAX, INT_MAX},
      {"-99999999999999999999999999999", LLONG_MIN, INT_MIN},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(platform_atoll_sat(c.text), c.ll) << '"' << c.text << '"';
    EXPECT_EQ(platform_atoi_sat(c.text), c.i) << '"' << c.text << '"';
  }
  EXPECT_EQ(platform_atoll_sat(nullptr), 0);
  EXPECT_EQ(platform_atoi_sat(nullptr), 0);
}

TEST(PlatformJoin, JoinsWithOneSlashAndRefusesWhatDoesNotFit) {
  struct Case { const char *dir, *name; size_t size; int rc; const char *want; } cases[] = {
      {"/var/lib", "config.db", 64, 0, "/var/lib/config.db"},
      {"", "config.db", 64, 0, "config.db"},
      {nullptr, "a", 64, 0, "a"},
      {"d", "", 64, 0, "d/"},
      {"d", "n", 4, 0, "d/n"},   // exactly fits with the terminator
      {"d", "n", 3, 1, ""},      // one byte short
      {"", "abc", 3, 1, ""},
  };
  for (const Case &c : cases) {
    char out[80];
    memset(out, 'Z', sizeof out);
    std::string label = std::string(c.dir ? c.dir : "(null)") + "|" + c.name;
    EXPECT_EQ(platform_join_path(out, c.size, c.dir, c.name), c.rc) << label;
    EXPECT_STREQ(out, c.want) << label;
    EXPECT_EQ(out[c.size], 'Z') << "wrote past the buffer";
  }
  EXPECT_EQ(platform_join_path(nullptr, 10, "a", "b"), 1);
  char one[1] = {'Z'};
  EXPECT_EQ(platform_join_path(one, 0, "a", "b"), 1);
  EXPECT_EQ(one[0], 'Z');

  EXPECT_EQ(platform_join("/base", "logs"), "/base/logs");
  EXPECT_EQ(platform_join("", "logs"), "logs");
}

TEST(PlatformSetting, EnvironmentOrFallback) {
  unsetenv("ORVO_PLATFORM_TEST_X");
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "dflt");
  setenv("ORVO_PLATFORM_TEST_X", "", 1);
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "");
  setenv("ORVO_PLATFORM_TEST_X", "v", 1);
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "v");
  unsetenv("ORVO_PLATFORM_TEST_X");
}

TEST(PlatformUtf8, StrictFormOnly) {
  struct Case { std::string text; int strict; } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"M\xc3\xbcller Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac", 1},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", 1},
      {"\xed\x9f\xbf \xee\x80\x80", 1},               // around the surrogates
      {std::string("a\0b", 3), 1},
      {"M\xfcller", 0},                                      // CP1252
      {"\x80", 0},                                           // lone continuation byte
      {"\xc3", 0},                                           // cut at the end
      {"\xe6\x97", 0},
      {"\xc3\x28", 0},                                      // bad continuation
      {"\xc0\xaf", 0},                                      // overlong
      {"\xc1\xbf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xed\xa0\x80", 0},                                 // surrogate U+D800
      {"\xed\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},                            // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"12345678\xc3\xbc" "12345678\xfe", 0},
  };
  for (const Case &c : cases) {
    platform_utf8_check whole;
    platform_utf8_check_init(&whole);
    platform_utf8_check_piece(&whole, c.text.data(), c.text.size());
    EXPECT_EQ(platform_utf8_check_strict(&whole), c.strict) << c.text;
    platform_utf8_check bytes;
    platform_utf8_check_init(&bytes);
    for (char b : c.text) platform_utf8_check_piece(&bytes, &b, 1);
    EXPECT_EQ(platform_utf8_check_strict(&bytes), c.strict) << c.text;
  }
}

/* Any cut of a text into pieces converts to what the whole text gives, in single-byte,
** multi-byte and stateful code pages. */
TEST(PlatformLegacyStream, PiecesGiveWhatTheWholeTextGives) {
  struct Case { const char *codepage; std::string text; } cases[] = {
      {"CP1252", "M\xfcller \x80 \x81\x8d\x8f\x90\x9d end"},
      {"CP1252", "plain"},
      {"CP1252", ""},
      {"SHIFT_JIS", "\x93\xfa\x96\x7b x \x93"},                 // a lead byte cut at the end
      {"SHIFT_JIS", "\x93\x20\x82\xa0\xff"},                     // undefined pairs and bytes
      {"ISO-2022-JP", "a\x1b$B\x46\x7c\x4b\x5c\x1b(Bb\x1b$B\x46"},  // shifted, left shifted
  };
  for (const Case &c : cases) {
    setenv("ORVO_LEGACY_CODEPAGE", c.codepage, 1);
    char *whole = platform_legacy_to_utf8(c.text.c_str());
    ASSERT_NE(whole, nullptr) << c.codepage;
    platform_legacy_stream *s = platform_legacy_stream_open();
    ASSERT_NE(s, nullptr) << c.codepage;
    for (size_t cut1 = 0; cut1 <= c.text.size(); cut1++) {
      for (size_t cut2 = cut1; cut2 <= c.text.size(); cut2++) {
        platform_legacy_stream_reset(s);
        std::string out;
        ASSERT_EQ(platform_legacy_stream_piece(s, c.text.data(), cut1, 0, &out), 0);
        ASSERT_EQ(platform_legacy_stream_piece(s, c.text.data() + cut1, cut2 - cut1, 0, &out), 0);
        ASSERT_EQ(platform_legacy_stream_piece(s, c.text.data() + cut2, c.text.size() - cut2, 1,
                                               &out),
                  0);
        EXPECT_EQ(out, whole) << c.codepage << " cut at " << cut1 << ", " << cut2;
      }
    }
    platform_legacy_stream_close(s);
    free(whole);
  }
  setenv("ORVO_LEGACY_CODEPAGE", "NO-SUCH-CODEPAGE", 1);
  EXPECT_EQ(platform_legacy_stream_open(), nullptr);
  platform_legacy_stream_close(nullptr);
}

}  // namespace
