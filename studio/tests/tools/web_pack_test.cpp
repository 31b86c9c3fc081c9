/*
 * Feeds small in-memory source trees to pack and checks the list of packed files, or the error,
 * that comes back. The sources go through tree, and the hash test then looks results up by path
 * prefix, because a hashed name depends on the contents. Expected names are computed from the
 * bytes, so a changed fixture text carries its hash along.
 */
#include "tools/web_pack.h"

#include <gtest/gtest.h>

#include "utils/sha256.h"

namespace voruduv_studio::web_pack {
namespace {

// Gives each file the same two numbers, 10 and 5, which the page is later expected to carry as
// last_modified and created.
std::map<std::string, SourceFile> tree(std::map<std::string, std::string> texts) {
  std::map<std::string, SourceFile> out;
  for (auto& [path, text] : texts) out[path] = SourceFile{std::move(text), 10, 5};
  return out;
}

// The pointer reaches into the caller's vector, so it holds only while that vector lives
// unchanged; null means no path has the prefix.
const PackedFile* find(const std::vector<PackedFile>& files, std::string_view prefix) {
  for (const auto& f : files)
    if (f.path.starts_with(prefix)) return &f;
  return nullptr;
}

TEST(WebPack, NamesAssetsByTheHashOfTheirRewrittenBytesLeafFirst) {
  auto packed = pack(tree({
      {"index.html", "<head><!--#include head.html--></head><body></body>"},
      {"partials/head.html", "<script src=\"/app/assets/main.js\"></script>"},
      {"assets/main.js", "import x from \"/app/assets/api.js\";"},
      {"assets/api.js", "export default 1;"},
      {"assets/fonts/serif.woff2", std::string("\0wOF2", 5)},
  }));
  ASSERT_TRUE(packed.has_value()) << packed.error().message();

  const PackedFile* api = find(*packed, "assets/api.");
  const PackedFile* main = find(*packed, "assets/main.");
  const PackedFile* font = find(*packed, "assets/fonts/");
  const PackedFile* page = find(*packed, "index.html");
  ASSERT_TRUE(api && main && font && page);
  EXPECT_EQ(api->path, "assets/api." + utils::sha256_hex("export default 1;").substr(0, 8) + ".js");
  // The import already holds the hashed name of api.js, and the hash of main.js is taken over that
  // text, so a change in api.js renames main.js too.
  EXPECT_EQ(main->contents, "import x from \"/app/" + api->path + "\";");
  EXPECT_EQ(main->path, "assets/main." + utils::sha256_hex(main->contents).substr(0, 8) + ".js");
  // Fonts carry 16 hash digits where scripts carry 8. The explicit length 5 keeps the leading NUL,
  // which would otherwise end the literal at once.
  EXPECT_EQ(font->path,
            "assets/fonts/" + utils::sha256_hex(std::string("\0wOF2", 5)).substr(0, 16) + ".woff2");
  EXPECT_EQ(page->contents,
            "<head><script src=\"/app/" + main->path + "\"></script></head><body></body>");
  EXPECT_EQ(page->last_modified, 10u);
  EXPECT_EQ(page->created, 5u);

  // Partials are only ever included; the set is sorted by path bytes.
  EXPECT_EQ(find(*packed, "partials/"), nullptr);
  // Strictly less, so a path listed twice would fail as well.
  for (size_t i = 1; i < packed->size(); ++i) EXPECT_LT((*packed)[i - 1].path, (*packed)[i].path);
}

// Browsers ask for the icon by its fixed name; other loose files stay out of the set.
TEST(WebPack, KeepsTheIconUnderItsOwnName) {
  const std::string icon("\0\0\1\0<", 5);
  auto packed = pack(tree({{"favicon.ico", icon}, {"notes.ico", "x"}, {"index.html", "<body></body>"}}));
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  ASSERT_EQ(packed->size(), 2u);
  EXPECT_EQ((*packed)[0].path, "favicon.ico");
  EXPECT_EQ((*packed)[0].contents, icon);
  EXPECT_EQ((*packed)[1].path, "index.html");
}

TEST(WebPack, RefusesBrokenReferences) {
  struct Case {
    std::map<std::string, std::string> texts;
    std::string error;
  };
  // Messages name the files from the outside in: the cycle starts at a.js, enters b.js and is
  // caught on the way back to a.js.
  const std::vector<Case> cases = {
      {{{"index.html", "<script src=\"/app/assets/gone.js\"></script>"}},
       "index.html refers to missing assets/gone.js"},
      {{{"assets/a.js", "import \"/app/assets/b.js\";"}, {"assets/b.js", "import \"/app/assets/a.js\";"}},
       "in assets/a.js: in assets/b.js: reference cycle through assets/a.js"},
      {{{"index.html", "<!--#include nope.html-->"}}, "packing index.html: no partial partials/nope.html"},
      {{{"index.html", "<!--#include head.html"}}, "packing index.html: unterminated include"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto packed = pack(tree(c.texts));
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace voruduv_studio::web_pack
