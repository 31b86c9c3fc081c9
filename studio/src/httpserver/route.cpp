#include "httpserver/route.h"

namespace voruduv_studio::httpserver {

std::string_view RouteRequest::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> RouteRequest::query(std::string_view name) const {
  std::string key(name);
  if (!http.has_param(key.c_str())) return std::nullopt;
  return http.get_param_value(key.c_str());
}

void send(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers)
    response.set_header(name.c_str(), value);
  if (!reply.content_type.empty() || !reply.body.empty()) {
    response.set_content(reply.body, reply.content_type.c_str());
  }
}

}  // namespace voruduv_studio::httpserver
