#include "handlers/app_files.h"

#include <gtest/gtest.h>

namespace voruduv_studio::handlers::app_files {
namespace {

TEST(AppFiles, FilePathFollowsTheSegmentRules) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/app/index.html", "index.html"},
      {"/app/log/../index.html", "index.html"},
      {"/app/../x", "x"},
      {"/app/a//b?v=1", "a/b"},
      {"/app/", ""},
      {"/app/assets/%6dain.css", "assets/main.css"},
      {"/app/%FF", "\xEF\xBF\xBD"},
      {"/app/.env", std::nullopt},
      {"/app/a/%2Eenv", std::nullopt},
      {"/app/a%2Fb", std::nullopt},
      {"/app/*x", std::nullopt},
      {"/app/x:", std::nullopt},
      {"/app/x%3E", std::nullopt},
      {"/app/x%3C", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(app_path(c.target), c.path);
  }
}

TEST(AppFiles, ContentTypeBySuffix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.js", "text/javascript"},          {"a.mjs", "text/javascript"},
      {"a.css", "text/css; charset=utf-8"}, {"a.html", "text/html; charset=utf-8"},
      {"a.svg", "image/svg+xml"},           {"a.png", "image/png"},
      {"a.woff2", "font/woff2"},            {"a.woff", "font/woff2"},
      {"favicon.ico", "image/x-icon"},
      {"a.htm", "application/octet-stream"}, {"a.JS", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type(path), type) << path;
}

TEST(AppFiles, LookupIsExact) {
  EXPECT_TRUE(WebDist::get("index.html"));
  EXPECT_TRUE(WebDist::get("log\\index.html"));
  EXPECT_FALSE(WebDist::get(""));
  EXPECT_FALSE(WebDist::get("log/"));
  EXPECT_FALSE(WebDist::get("/index.html"));
  EXPECT_FALSE(WebDist::get("INDEX.html"));
}

TEST(AppFiles, TokenLiteralCannotEndTheScript) {
  struct Case {
    std::string token;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"</script><script>alert(1)//", R"("\u003c/script>\u003cscript>alert(1)//")"},
      {"a\r\nb\u2028c\u2029", R"("a\r\nb\u2028c\u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto page = shell("index.html", c.token, "n0nce");
    ASSERT_TRUE(page);
    const std::string script =
        "<script nonce=\"n0nce\">const TOKEN = " + c.literal + ";</script>\n</body>";
    EXPECT_TRUE(page->ends_with(script + "\n</html>\n")) << page->substr(page->size() - 200);
    EXPECT_EQ(page->find("</script>", page->find("const TOKEN")),
              page->find(";</script>\n</body>") + 1);
  }
  EXPECT_FALSE(shell("nope.html", "t", "n0nce"));
}

}  // namespace
}  // namespace voruduv_studio::handlers::app_files
