/*
 * Each test starts its own StudioProcess, sends it HTTP requests and compares the answers with the
 * WebDist table linked into the test. Settings are changed before start(), and the client is taken
 * after it. Page routes want a token while auth is on; the file routes, the icon and the runtime
 * manifest are read without one. Each reply is checked for having arrived at all before it is
 * dereferenced.
 */
#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "handlers/app_files.h"
#include "utils/json.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::testing {
namespace {

using handlers::app_files::WebDist;

void expect_no_cache_headers(const httplib::Response& reply) {
  for (const char* header : {"Cache-Control", "ETag", "Last-Modified", "Expires"})
    EXPECT_FALSE(reply.has_header(header)) << header;
}

TEST(WebServing, PagesCarryTheCallersToken) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  for (const char* route : {"/", "/log", "/settings", "/first-mate", "/engine-room"}) {
    SCOPED_TRACE(route);
    auto bare = client.Get(route);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);

    auto page = client.Get(route, StudioProcess::token_header());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The nonce value itself is left open. The second match runs on to `</body>`, so the token
    // script must be the last thing in the page body.
    EXPECT_NE(page->body.find("<script nonce=\""), std::string::npos);
    EXPECT_NE(page->body.find("\">const TOKEN = \"blackbox-token\";</script>\n</body>"),
              std::string::npos);
    expect_no_cache_headers(*page);
  }
}

TEST(WebServing, WithoutAuthThePageTokenIsEmpty) {
  StudioProcess studio;
  studio.top_level["require_auth"] = "false";
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto page = studio.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("data-face=\"watch\""), std::string::npos);
  // TOKEN stays defined as an empty string, so page scripts can read it in both modes.
  EXPECT_NE(page->body.find("\">const TOKEN = \"\";</script>\n</body>"), std::string::npos);
}

TEST(WebServing, EveryFileIsServedAsStoredWithItsType) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();

  auto runtime = client.Get("/__runtime");
  ASSERT_TRUE(runtime);
  auto manifest = utils::json::parse(runtime->body);
  ASSERT_TRUE(manifest.has_value());
  // Paths and contents back to back, in path order: the fingerprint of the whole set.
  utils::Sha256 hasher;
  for (const auto& file : WebDist::files()) {
    hasher.update(file.path);
    hasher.update(file.data);
  }
  utils::Sha256Digest digest = hasher.finish();
  EXPECT_EQ((*manifest)["frontend_embed_hash"], utils::to_hex(digest));
  EXPECT_EQ((*manifest)["frontend_embed_files"], WebDist::files().size());

  size_t scripts = 0, styles = 0, fonts = 0;
  for (const auto& file : WebDist::files()) {
    std::string path(file.path);
    SCOPED_TRACE(path);
    auto reply = client.Get("/app/" + path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, file.data);
    // Computed from the received bytes, so a table entry whose digest does not belong to its data
    // fails here even when the bodies match.
    EXPECT_EQ(utils::sha256(reply->body), file.digest);
    expect_no_cache_headers(*reply);
    std::string type = reply->get_header_value("Content-Type");
    // Script types carry no charset, styles and pages do. What matches no branch is taken for
    // HTML, so a new kind of file fails until it gets its own branch.
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(type, "text/javascript");
    } else if (path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(type, "text/css; charset=utf-8");
    } else if (path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_EQ(type, "font/woff2");
    } else if (path == "favicon.ico") {
      EXPECT_EQ(type, "image/x-icon");
    } else {
      EXPECT_EQ(type, "text/html; charset=utf-8");
      // Stored pages, without a token script.
      EXPECT_EQ(reply->body.find("const TOKEN"), std::string::npos);
    }
  }
  // Adding or dropping a script, style or font means changing these counts. They also keep an
  // empty table from passing, since the loop would then check nothing.
  EXPECT_EQ(scripts, 15u);
  EXPECT_EQ(styles, 4u);
  EXPECT_EQ(fonts, 7u);
}

// Browsers ask for it on every page, before any token is at hand.
TEST(WebServing, TheIconIsServedWithoutAToken) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto icon = WebDist::get("favicon.ico");
  ASSERT_TRUE(icon.has_value());
  auto reply = studio.client().Get("/favicon.ico");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(reply->body, icon->data);
  // An icon file: reserved word 0, type 1.
  EXPECT_EQ(reply->body.substr(0, 4), std::string("\0\0\1\0", 4));
}

TEST(WebServing, FileRouteFollowsTheSegmentRules) {
  StudioProcess studio;
  ASSERT_TRUE(studio.start()) << studio.diagnostics();
  auto client = studio.client();
  client.set_url_encode(false);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The first target drops `log` and lands on index.html. A 422 means that a segment itself is
  // refused: `.env` starts with a dot, and `a%2Fb` decodes to a segment with a slash inside.
  const std::vector<Case> cases = {
      {"/app/log/../index.html", 200, std::string(WebDist::get("index.html")->data)},
      {"/app/../x", 404, R"({"error":"not found"})"},
      {"/app/", 404, R"({"error":"not found"})"},
      {"/app/missing.js", 404, R"({"error":"not found"})"},
      {"/app/.env", 422, R"({"error":"unprocessable request"})"},
      {"/app/a%2Fb", 422, R"({"error":"unprocessable request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = client.Get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  // The line comes from another process, so it is waited for instead of read once.
  EXPECT_TRUE(studio.wait_for_log("refused app file path"));
}

}  // namespace
}  // namespace voruduv_studio::testing
