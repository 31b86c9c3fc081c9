/*
 * Reads path and query values out of a request, turns a Reply into the framework's response, and
 * picks the routes one server mounts. The typed query readers all go through query, so a repeated
 * name is absent for each of them, and the numeric ones add parse_number. A caller cannot tell a
 * missing value from a malformed one.
 */
#include "httpserver/route.h"

#include <cctype>

#include <charconv>
#include <type_traits>

namespace voruduv_studio::httpserver {

std::string_view RouteRequest::param(std::string_view name) const {
  // The returned view points into params, so it lasts only while that entry does; a missing name
  // and an empty value look the same.
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

namespace {

template <typename T>
std::optional<T> parse_number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  if (std::is_unsigned_v<T> && text->front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be consumed: for uint32_t, "12x" stops after 12 and "4294967296"
  // overflows, and both count as absent.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> RouteRequest::query(std::string_view name) const {
  std::string key(name);
  if (http.get_param_value_count(key.c_str()) != 1) return std::nullopt;
  return http.get_param_value(key.c_str());
}

std::optional<uint32_t> RouteRequest::query_u32(std::string_view name) const {
  return parse_number<uint32_t>(query(name));
}

std::optional<int32_t> RouteRequest::query_i32(std::string_view name) const {
  return parse_number<int32_t>(query(name));
}

std::optional<int64_t> RouteRequest::query_i64(std::string_view name) const {
  return parse_number<int64_t>(query(name));
}

std::optional<bool> RouteRequest::query_bool(std::string_view name) const {
  auto text = query(name);
  if (!text) return std::nullopt;
  std::string word = *text;
  // tolower is undefined for negative values other than EOF, which a plain char may hold for
  // non-ASCII bytes.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "true" || word == "yes" || word == "on" || word.empty()) return true;
  if (word == "false" || word == "no" || word == "off") return false;
  return std::nullopt;
}

void send(const Reply& reply, Response& response) {
  response.status = reply.status;
  response.hold = reply.hold;
  for (const auto& [name, value] : reply.headers)
    response.set_header(name.c_str(), value);
  if (!reply.content_type.empty() || !reply.body.empty()) {
    response.set_content(reply.body, reply.content_type.c_str());
  }
}

std::vector<Route> routes_for(const std::vector<Route>& table, Servers which) {
  std::vector<Route> out;
  for (const Route& route : table) {
    if (route.servers == Servers::kBoth || which == Servers::kLanOnly) out.push_back(route);
  }
  return out;
}

}  // namespace voruduv_studio::httpserver
