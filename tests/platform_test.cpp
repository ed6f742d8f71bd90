// Tests of the platform layer's saturating decimal conversions and path joining.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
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

}  // namespace
