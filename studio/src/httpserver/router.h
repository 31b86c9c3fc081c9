#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "httpserver/route.h"

namespace voruduv_studio::httpserver {

// Matches requests to routes on method, path, declared media type and required query values.
// Literal path segments outrank parameters, so "/entries/search" beats "/entries/<uuid>".
class Router {
 public:
  explicit Router(std::vector<Route> routes);

  struct Match {
    const Route* route;
    std::map<std::string, std::string, std::less<>> params;
  };

  // `content_type` is the request's Content-Type header (empty when absent); `has_query` tells
  // whether a query value is present.
  std::optional<Match> match(Method method, std::string_view path, std::string_view content_type,
                             const std::function<bool(std::string_view)>& has_query) const;
  // True when a route would match but for a missing required query value; the frame answers
  // such a request with its 422 catcher when no route matches.
  bool misses_query(Method method, std::string_view path, std::string_view content_type) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  enum class SegmentKind { kLiteral, kParam, kRest };
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Compiled {
    std::vector<Segment> segments;
    size_t route_index;
  };
  static std::optional<std::map<std::string, std::string, std::less<>>> match_path(
      const std::vector<Segment>& pattern, const std::vector<std::string_view>& path);

  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;
};

std::optional<Method> parse_method(std::string_view method);

// application/json, any case, parameters ignored.
bool is_json_media_type(std::string_view content_type);

}  // namespace voruduv_studio::httpserver
