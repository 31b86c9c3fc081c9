/*
 * Checks the time helpers by sending text through parse_rfc3339 and printing the result again as
 * UTC. The parser returns the instant and the written offset separately, so the tests can compare
 * both. The current time has no fixed value to expect, so it is checked by its shape and by a
 * round trip.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

namespace voruduv_studio::utils::time {
namespace {

TEST(Rfc3339, ParsesOffsetsAndFormatsAsUtc) {
  struct Case {
    const char* input;
    const char* utc;
    int offset;
  };
  // The offset is subtracted to reach UTC and kept in minutes: 02:15:02-07:00 becomes 09:15:02
  // with -420. Fractions print in groups of three digits, so .12 comes back as .120.
  const Case cases[] = {
      {"2026-05-26T09:15:02Z", "2026-05-26T09:15:02+00:00", 0},
      {"2026-05-26T09:15:02.12+00:00", "2026-05-26T09:15:02.120+00:00", 0},
      {"2026-05-26T02:15:02-07:00", "2026-05-26T09:15:02+00:00", -420},
      {"2026-05-27T00:30:00+05:30", "2026-05-26T19:00:00+00:00", 330},
      {"2024-02-29T23:59:59.000001z", "2024-02-29T23:59:59.000001+00:00", 0},
      {"2026-01-01t00:00:00.123456789Z", "2026-01-01T00:00:00.123456789+00:00", 0},
      {"0999-12-31T23:00:00-02:00", "1000-01-01T01:00:00+00:00", -120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parse_rfc3339(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(format_rfc3339(parsed->utc), c.utc);
    EXPECT_EQ(parsed->offset_minutes, c.offset);
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  for (const char* bad : {"", "2026-05-26", "2026-05-26T09:15:02", "2026-02-30T00:00:00Z",
                          "2026-05-26T24:00:00Z", "2026-05-26T09:15:02.Z", "2026-05-26T09:15:02+0700",
                          "2026-05-26T09:15:02Z ", "26-05-26T09:15:02Z"}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_rfc3339(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ErrorKind::kInvalid);
  }
}

TEST(NowIso8601, UsesNumericZeroOffsetAndFewestDigits) {
  std::string now = now_iso8601();
  ASSERT_TRUE(now.ends_with("+00:00")) << now;
  auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(format_rfc3339(parsed->utc), now);
  size_t dot = now.find('.');
  if (dot != std::string::npos) {
    // The 6 is the length of +00:00 and the 1 is the dot itself.
    size_t digits = now.size() - 6 - dot - 1;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << now;
  }
}

TEST(UtcDate, TakesTheDateAfterTheOffset) {
  // 20:00 plus five hours is 01:00 on the next day, which here also changes the year.
  auto t = parse_rfc3339("2026-12-31T20:00:00-05:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(utc_date(t->utc), "2027-01-01");
}

}  // namespace
}  // namespace voruduv_studio::utils::time
