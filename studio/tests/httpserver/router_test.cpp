/*
 * Builds Router objects from the real route table and checks which route pattern a request lands
 * on, with no server involved. routes_for filters the table by server, the router takes the
 * result, and match then weighs method, path, content type and which query names are present. The
 * last test asks misses_query about requests that lack a required query name, which a failed match
 * alone can't tell from an unknown path.
 */
#include "httpserver/router.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "routes/table.h"

namespace voruduv_studio::httpserver {
namespace {

// Gives match a predicate that says whether a query name is present. The names are copied into
// strings owned by the lambda, since the initializer list and the text behind its views may be
// gone by the time it is called.
auto query_of(std::initializer_list<std::string_view> present) {
  std::vector<std::string> names(present.begin(), present.end());
  return [names](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
}

TEST(RouteTable, LanServerCarriesAllSeventySixAndWireGuardServerLacksTheHandshake) {
  EXPECT_EQ(routes::table().size(), 76u);
  // The 76 LAN routes less the 72 shared ones leave four, which agrees with the four requests that
  // the wg router fails to match below. /pair/pending itself is shared; only the longer path with
  // an id is missing.
  EXPECT_EQ(routes_for(routes::table(), Servers::kLanOnly).size(), 76u);
  auto shared = routes_for(routes::table(), Servers::kBoth);
  EXPECT_EQ(shared.size(), 72u);
  Router wg(shared);
  auto none = query_of({});
  EXPECT_FALSE(wg.match(Method::kPost, "/pair", "application/json", none));
  EXPECT_FALSE(wg.match(Method::kGet, "/pair/pending/abc", "", none));
  EXPECT_FALSE(wg.match(Method::kPost, "/come-aboard", "application/json", none));
  EXPECT_FALSE(wg.match(Method::kGet, "/come-aboard/pending/abc", "", none));
  EXPECT_TRUE(wg.match(Method::kGet, "/pair/pending", "", none));
}

TEST(Router, MatchesOnPathMethodMediaTypeAndRequiredQuery) {
  Router router(routes_for(routes::table(), Servers::kLanOnly));
  struct Case {
    Method method;
    const char* path;
    const char* content_type;
    std::vector<std::string_view> query;
    std::optional<const char*> route;  // the matched pattern, none for no match
  };
  // The first two rows differ only in the query: with q the search route wins, and without it
  // /entries/search falls through to the detail route, with search taken as the uuid. A
  // placeholder thus accepts text that is no well-formed id.
  const Case cases[] = {
      {Method::kGet, "/entries/search", "", {"q"}, "/entries/search"},
      {Method::kGet, "/entries/search", "", {}, "/entries/<uuid>"},
      {Method::kGet, "/entries/6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "", {}, "/entries/<uuid>"},
      {Method::kGet, "/entries", "", {}, "/entries"},
      {Method::kGet, "/entries/x/tier/clean", "", {}, "/entries/<id>/tier/<tier>"},
      {Method::kDelete, "/entries/x", "", {}, "/entries/<uuid>"},
      {Method::kPatch, "/settings/config", "application/json", {}, "/settings/config"},
      {Method::kPatch,
       "/settings/config",
       "Application/JSON; charset=utf-8",
       {},
       "/settings/config"},
      {Method::kPatch, "/settings/config", "text/plain", {}, std::nullopt},
      {Method::kPatch, "/settings/config", "", {}, std::nullopt},
      {Method::kPatch, "/entries/x/tag", "text/plain", {}, "/entries/<uuid>/tag"},
      {Method::kDelete, "/tag-vocabulary", "", {}, std::nullopt},
      {Method::kDelete, "/tag-vocabulary", "", {"destination"}, "/tag-vocabulary"},
      {Method::kGet, "/app/js/main.js", "", {}, "/app/<file..>"},
      {Method::kGet, "/", "", {}, "/"},
      {Method::kGet, "/no-such", "", {}, std::nullopt},
      {Method::kPut, "/entries/x", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto names = c.query;
    auto match = router.match(c.method, c.path, c.content_type, [&names](std::string_view n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    });
    if (!c.route) {
      EXPECT_FALSE(match.has_value());
      continue;
    }
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->route->path, *c.route);
  }
  auto file = router.match(Method::kGet, "/app/js/main.js", "", query_of({}));
  // The placeholder with two dots takes the rest of the path, slashes included, so both segments
  // after /app/ arrive as one value.
  EXPECT_EQ(file->params.at("file"), "js/main.js");
  auto tier = router.match(Method::kGet, "/entries/abc/tier/clean_t2", "", query_of({}));
  EXPECT_EQ(tier->params.at("id"), "abc");
  EXPECT_EQ(tier->params.at("tier"), "clean_t2");
}

TEST(Router, TellsAMissingRequiredQueryFromAnUnknownPath) {
  Router router(routes_for(routes::table(), Servers::kLanOnly));
  EXPECT_TRUE(router.misses_query(Method::kDelete, "/tag-vocabulary", ""));
  EXPECT_TRUE(router.misses_query(Method::kDelete, "/tag-suggestions/tended", ""));
  // The search without q is taken by the detail route, so nothing is missing there.
  EXPECT_TRUE(router.misses_query(Method::kGet, "/entries/search", ""));
  EXPECT_TRUE(router.match(Method::kGet, "/entries/search", "", query_of({})).has_value());
  EXPECT_FALSE(router.misses_query(Method::kGet, "/tag-vocabulary", ""));
  EXPECT_FALSE(router.misses_query(Method::kDelete, "/tag-vocabulary/extra", ""));
  EXPECT_FALSE(router.misses_query(Method::kPost, "/tag-vocabulary", "application/json"));
  EXPECT_FALSE(router.misses_query(Method::kGet, "/no-such", ""));
}

}  // namespace
}  // namespace voruduv_studio::httpserver
