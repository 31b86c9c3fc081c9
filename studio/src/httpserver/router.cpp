/*
 * Picks the route for a request by comparing path segments with patterns compiled once in the
 * constructor. The patterns are sorted by specificity and refer to the route list by index, so the
 * first one that fits is the answer. match does the search, and misses_query repeats it after a
 * failure to tell a missing query value from an unknown path.
 */
#include "httpserver/router.h"

#include <algorithm>

namespace voruduv_studio::httpserver {
namespace {

// Empty segments are dropped, so "/a//b/" and "/a/b" both give a and b, and "/" gives none. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Method> parse_method(std::string_view method) {
  if (method == "GET" || method == "HEAD") return Method::kGet;
  if (method == "POST") return Method::kPost;
  if (method == "PUT") return Method::kPut;
  if (method == "PATCH") return Method::kPatch;
  if (method == "DELETE") return Method::kDelete;
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  // Without a semicolon find gives npos and substr keeps everything; "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" before the comparison.
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  return lower(essence) == "application/json";
}

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (size_t i = 0; i < routes_.size(); ++i) {
    Compiled compiled{{}, i};
    for (std::string_view part : split_path(routes_[i].path)) {
      if (part.starts_with('<') && part.ends_with("..>")) {
        compiled.segments.push_back(
            {SegmentKind::kRest, std::string(part.substr(1, part.size() - 4))});
      } else if (part.starts_with('<') && part.ends_with('>')) {
        compiled.segments.push_back(
            {SegmentKind::kParam, std::string(part.substr(1, part.size() - 2))});
      } else {
        compiled.segments.push_back({SegmentKind::kLiteral, std::string(part)});
      }
    }
    compiled_.push_back(std::move(compiled));
  }
  // Rank once: at the first position where two patterns differ in kind, the literal wins.
  std::stable_sort(compiled_.begin(), compiled_.end(), [](const Compiled& a, const Compiled& b) {
    // Only kinds are compared, in enum order, so reordering SegmentKind changes which route wins.
    // Patterns of equal kinds keep their table order, and a shorter pattern comes before a longer
    // one that starts with the same kinds.
    return std::lexicographical_compare(
        a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
        [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
  });
}

std::optional<std::map<std::string, std::string, std::less<>>> Router::match_path(
    const std::vector<Segment>& pattern, const std::vector<std::string_view>& path) {
  std::map<std::string, std::string, std::less<>> params;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const Segment& segment = pattern[i];
    if (segment.kind == SegmentKind::kRest) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) {
        if (!rest.empty()) rest += '/';
        rest += path[j];
      }
      params[segment.text] = std::move(rest);
      return params;
    }
    if (i >= path.size()) return std::nullopt;
    if (segment.kind == SegmentKind::kLiteral) {
      if (segment.text != path[i]) return std::nullopt;
    } else {
      params[segment.text] = std::string(path[i]);
    }
  }
  // Leftover request segments mean the path is longer than the pattern.
  if (i != path.size()) return std::nullopt;
  return params;
}

std::optional<Router::Match> Router::match(
    Method method, std::string_view path, std::string_view content_type,
    const std::function<bool(std::string_view)>& has_query) const {
  auto parts = split_path(path);
  for (const Compiled& compiled : compiled_) {
    const Route& route = routes_[compiled.route_index];
    if (route.method != method) continue;
    if (route.body == BodyKind::kJsonMedia && !is_json_media_type(content_type)) continue;
    auto params = match_path(compiled.segments, parts);
    if (!params) continue;
    // A missing required value only rules out this route; a later one may still match.
    bool complete = std::all_of(route.query.begin(), route.query.end(), [&](const QueryParam& q) {
      return !q.required || has_query(q.name);
    });
    if (!complete) continue;
    // The pointer goes into routes_, so a Match must not outlive its Router.
    return Match{&route, std::move(*params)};
  }
  return std::nullopt;
}

bool Router::misses_query(Method method, std::string_view path,
                          std::string_view content_type) const {
  auto parts = split_path(path);
  for (const Compiled& compiled : compiled_) {
    const Route& route = routes_[compiled.route_index];
    if (route.method != method) continue;
    if (route.body == BodyKind::kJsonMedia && !is_json_media_type(content_type)) continue;
    // Presence in the request is not checked here, so the answer means something only after match
    // has failed.
    bool needs_query = std::any_of(route.query.begin(), route.query.end(),
                                   [](const QueryParam& q) { return q.required; });
    if (needs_query && match_path(compiled.segments, parts)) return true;
  }
  return false;
}

}  // namespace voruduv_studio::httpserver
