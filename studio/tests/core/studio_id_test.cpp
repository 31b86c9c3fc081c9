/*
 * Checks how the studio id is resolved from studio_id.txt in a root directory when the first
 * argument is empty. A stored id comes back without surrounding white space, and a blank file is
 * replaced by a newly made id.
 */
#include <gtest/gtest.h>

#include "boot/studio_id.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_studio::testing {
namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(StudioId, StoredIdIsTrimmedOfEveryKindOfWhiteSpace) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string id(kId);
  const Case cases[] = {
      {"ascii blanks and line end", " \t" + id + "\r\n"},
      {"no-break spaces", "\u00a0" + id + "\u00a0"},
      {"ideographic and narrow spaces", "\u3000" + id + "\u202f"},
      {"line separator and next line", "\u2028" + id + "\u0085"},
      {"nothing to trim", id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no id carries over from the one before.
    TempDir root;
    ASSERT_TRUE(utils::files::write_atomically(root.path() / "studio_id.txt", c.text));
    auto resolved = boot::resolve_studio_id("", root.path());
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(*resolved, id);
  }
}

TEST(StudioId, BlankFileGetsANewIdWrittenInItsPlace) {
  TempDir root;
  auto path = root.path() / "studio_id.txt";
  // The file is not empty in bytes, yet nothing remains of it once Unicode blanks are trimmed.
  ASSERT_TRUE(utils::files::write_atomically(path, "\u00a0\u2003\n"));
  auto resolved = boot::resolve_studio_id("", root.path());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  // 32 hex digits and 4 hyphens make 36 characters. The file must then hold exactly those, with no
  // line end.
  EXPECT_EQ(resolved->size(), 36u);
  EXPECT_EQ(utils::files::read_file(path).value_or(""), *resolved);
}

}  // namespace
}  // namespace voruduv_studio::testing
