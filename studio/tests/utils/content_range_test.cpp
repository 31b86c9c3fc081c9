#include "utils/content_range.h"

#include <gtest/gtest.h>

namespace voruduv_studio::utils {
namespace {

TEST(ContentRange, ReadsEachPartOnItsOwn) {
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> first, total;
    bool unsatisfied;
  };
  const Case cases[] = {
      {std::nullopt, kNone, kNone, false},
      {"bytes 4096-9999/10000", 4096, 10000, false},
      {"bytes 0-9/*", 0, kNone, false},
      {"bytes 0-9/x", 0, kNone, false},
      // Only the total is trimmed, and only it refuses what is not printable ASCII.
      {"bytes 0-9/ 42", 0, 42, false},
      {"bytes 0-9/42\t", 0, 42, false},
      {"bytes 0-9/42\r", 0, kNone, false},
      {"bytes 0-9/42\xC2\xA0", 0, kNone, false},  // NBSP: trim would drop it
      {"bytes 0-9\x01/42", 0, kNone, false},
      {"bytes  0-9/42", kNone, 42, false},
      // The first byte wants the unit; the total does not.
      {"0-9/42", kNone, 42, false},
      {"Bytes 0-9/42", kNone, 42, false},
      {"bytes 7-", 7, kNone, false},
      {"bytes */10000", kNone, 10000, true},
      {"bytes */0", kNone, 0, true},
      // Unsatisfied is the exact form: a total read loosely is not one.
      {"bytes */ 10", kNone, 10, false},
      {"bytes */+10", kNone, 10, false},
      {"bytes */", kNone, kNone, false},
      {"bytes */18446744073709551616", kNone, kNone, false},
      {"bytes */*", kNone, kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)"));
    const ContentRange range = parse_content_range(c.value);
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.total, c.total);
    EXPECT_EQ(range.unsatisfied, c.unsatisfied);
  }
}

}  // namespace
}  // namespace voruduv_studio::utils
