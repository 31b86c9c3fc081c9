#include "handlers/entries/frame.h"

#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"

namespace voruduv_studio::handlers::entries {

Reply internal_err(std::string_view message) {
  spdlog::error("{}", message);
  return httpserver::catchers::internal_error();
}

Reply json_reply(const Json& value, int status) {
  return Reply{status, "application/json", utils::json::dump(value), {}};
}

Reply error_reply(int status, std::string_view message) {
  return httpserver::catchers::json_error(status, message);
}

Reply map_step_error(std::string_view handler, std::string_view error,
                     std::initializer_list<ErrorRule> rules) {
  for (const ErrorRule& rule : rules) {
    if (error.find(rule.needle) != std::string_view::npos) return error_reply(rule.status, error);
  }
  if (error.find("not found") != std::string_view::npos) return error_reply(404, error);
  spdlog::error("{}: {}", handler, error);
  return httpserver::catchers::internal_error();
}

std::string ledger_device_id(const config::Config& config) {
  return config.pairing.studio_id.value_or("studio");
}

Gesture Gesture::of(const httpserver::RouteRequest& request) {
  const config::Config& config = request.state.config;
  return Gesture{std::string(request.param("uuid")), ledger_device_id(config), config.data_root};
}

std::string body_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::optional<Json> parsed_body(const httpserver::RouteRequest& request) {
  auto parsed = utils::json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Reply bad_request() { return error_reply(400, "bad request"); }

Step<db::models::Entry> load_entry(db::Connection& db, std::string_view id) {
  auto row = store::entries::get_by_id(db, id);
  if (!row) return step_error(row.error());
  if (!*row) return step_error("entry not found");
  return std::move(**row);
}

Step<std::filesystem::path> ensure_entry_dir(const db::models::Entry& row,
                                             const std::filesystem::path& data_root) {
  auto key = fsroot::EntryKey::parse(row.id, row.stardate);
  if (!key) return step_error(key.error());
  auto dir = fsroot::create_entry_dir(*key, data_root);
  if (!dir) return step_error(dir.error());
  return *dir;
}

void respond(const httpserver::RouteRequest& request, httpserver::Response& response,
             const std::function<Reply(const db::DbPool&)>& route) {
  if (!request.state.db_pool) {
    httpserver::send(internal_err("entries route without a database pool"), response);
    return;
  }
  httpserver::send(route(*request.state.db_pool), response);
}

}  // namespace voruduv_studio::handlers::entries
