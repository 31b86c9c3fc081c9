/*
 * Checks trim and utf8_prefix on literal byte strings, some of which are not valid UTF-8.
 */
#include "utils/text.h"

#include <gtest/gtest.h>

namespace voruduv_studio::utils::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  tok\n", "tok"},
      {"\xC2\xA0\xE2\x80\x83tok\xE3\x80\x80", "tok"},  // NBSP, em space, ideographic space
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},            // zero-width space is not white space
      {" \t\r\n", ""},
      {"\xff tok", "\xff tok"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(Text, Utf8PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  // C3 A9 is one character of two bytes; a limit of 3 would cut it in half, so the prefix backs up
  // to 2 bytes.
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x8E\x99x", 3), "");
}

}  // namespace
}  // namespace voruduv_studio::utils::text
