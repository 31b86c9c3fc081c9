/*
 * Serves the tag suggestion and tag vocabulary routes over a store kept in the database and in
 * state under the data root. Three GET routes share read_route, which borrows a connection, runs a
 * derivation and wraps the list under one key; tended reads the state alone. The changes take a
 * destination from the body or the query, call one store function and answer ok or an error. All
 * but accept go through destination_change, where a store failure is logged and answered with a
 * plain 500; accept also needs a line and shows the client part of the error.
 */
#include "handlers/tag_learning.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "httpserver/catchers.h"
#include "httpserver/state.h"
#include "store/tag_learning/tag_learning.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_studio::handlers::tag_learning {
namespace {

namespace store = voruduv_studio::store::tag_learning;
using httpserver::Reply;
using utils::json::Json;
using utils::log::kv;

Reply json_reply(const Json& value) {
  return Reply{200, "application/json", utils::json::dump(value), {}};
}

Reply ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return json_reply(out);
}

// A member of the top-level object that is a string of at least one byte; anything else is
// absent.
std::optional<std::string> body_string(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A body that does not parse becomes a null Json, which body_string treats as holding no members,
// so the client gets the 422 for a missing field and not a parse error.
Json request_body(const httpserver::RouteRequest& request) {
  auto parsed = utils::json::parse(request.body);
  return parsed ? std::move(*parsed) : Json();
}

// One derivation on a pooled connection, answered as {"<key>": [...]}; failures are logged as
// "<route>: <error>" (or "<route> spawn: …") and answered 500 without their text.
template <typename Derive, typename ToJson>
void read_route(const httpserver::RouteRequest& request, httpserver::Response& response,
                std::string_view route, std::string_view key, Derive derive, ToJson to_json) {
  // Returns void, so each early exit below can log, answer and leave in one return statement.
  auto fail = [&](const std::string& message) {
    spdlog::error("{}", message);
    httpserver::send(httpserver::catchers::internal_error(), response);
  };
  if (!request.state.db_pool) return fail(std::string(route) + ": no database pool");
  // Derivation and conversion may throw; the catch turns that into the same 500 and adds "spawn"
  // to the log line, which tells it from a returned error.
  try {
    auto lease = request.state.db_pool->checkout();
    if (!lease) return fail(std::string(route) + ": " + lease.error().message());
    auto list = derive(lease->connection(), request.state.config.data_root);
    if (!list) return fail(std::string(route) + ": " + list.error().message());
    // The list is built in full before the reply is sent, so a to_json that throws leaves no
    // half-written answer.
    Json items = Json::array();
    for (const auto& item : *list) items.push_back(to_json(item));
    Json out = Json::object();
    out[std::string(key)] = std::move(items);
    httpserver::send(json_reply(out), response);
  } catch (const std::exception& e) {
    fail(std::string(route) + " spawn: " + e.what());
  }
}

// A change of one state file: 200 {"ok": true}, or the failure logged under `log_message` at
// error level and answered 500.
void change_route(httpserver::Response& response, std::string_view log_message,
                  const Status& done) {
  if (done) {
    httpserver::send(ok_reply(), response);
    return;
  }
  spdlog::error("{} {}", log_message, kv("error", done.error().message()));
  httpserver::send(httpserver::catchers::internal_error(), response);
}

Reply destination_required() {
  return httpserver::catchers::json_error(422, "destination is required");
}

// The destination of a DELETE: the one query value, when it is not empty.
std::optional<std::string> query_destination(const httpserver::RouteRequest& request) {
  // The value is also tested for emptiness, as "?destination=" is present but names nothing.
  auto destination = request.query("destination");
  if (!destination || destination->empty()) return std::nullopt;
  return destination;
}

// The routes that take a destination from the body or the query and call one store change.
void destination_change(const httpserver::RouteRequest& request, httpserver::Response& response,
                        std::optional<std::string> destination, std::string_view log_message,
                        Status (*change)(const std::filesystem::path&, std::string_view)) {
  // A missing destination is refused before the store is called. Both extractors turn an empty one
  // into nullopt, so change does not see an empty text.
  if (!destination) {
    httpserver::send(destination_required(), response);
    return;
  }
  // change runs while the arguments are evaluated, so the state is already written or has failed
  // when change_route picks the reply.
  change_route(response, log_message, change(request.state.config.data_root, *destination));
}

Json proposal_json(const store::TagProposal& p) {
  Json out = Json::object();
  out["destination"] = p.destination;
  out["count"] = p.count;
  out["first_dismissed"] = p.first_dismissed;
  out["proposed_line"] = p.proposed_line;
  return out;
}

Json member_json(const store::VocabMember& m) {
  Json out = Json::object();
  out["destination"] = m.destination;
  out["count"] = m.count;
  out["last_used"] = m.last_used;
  return out;
}

Json proposed_json(const store::TagProposalNew& p) {
  Json entries = Json::array();
  for (const auto& e : p.entries) {
    Json ref = Json::object();
    ref["entry_id"] = e.entry_id;
    ref["stardate"] = e.stardate;
    entries.push_back(std::move(ref));
  }
  Json out = Json::object();
  out["destination"] = p.destination;
  out["entries"] = std::move(entries);
  out["first_suggested"] = p.first_suggested;
  return out;
}

}  // namespace

// detect_proposals takes a third argument that read_route does not supply, so a lambda fixes it at
// 3; the other two derivations are passed as they are.
void pending(const httpserver::RouteRequest& request, httpserver::Response& response) {
  read_route(
      request, response, "tag-suggestions/pending", "proposals",
      [](db::Connection& db, const std::filesystem::path& root) {
        return store::detect_proposals(db, root, 3);
      },
      proposal_json);
}

void vocabulary(const httpserver::RouteRequest& request, httpserver::Response& response) {
  read_route(request, response, "tag-vocabulary", "vocabulary", store::derive_vocabulary,
             member_json);
}

void vocabulary_proposed(const httpserver::RouteRequest& request, httpserver::Response& response) {
  read_route(request, response, "tag-vocabulary/proposed", "proposed", store::proposed_tags,
             proposed_json);
}

// Needs no connection, so it works without a database pool and bypasses read_route. An empty list
// gives {"tended": []}.
void tended(const httpserver::RouteRequest& request, httpserver::Response& response) {
  Json lines = Json::array();
  // tended is a member of the object read_state returns; binding it in the loop keeps that object
  // alive until the last line is copied.
  for (const auto& t : store::read_state(request.state.config.data_root).tended) {
    Json line = Json::object();
    line["destination"] = t.destination;
    line["line"] = t.line;
    line["ratified_at"] = t.ratified_at;
    lines.push_back(std::move(line));
  }
  Json out = Json::object();
  out["tended"] = std::move(lines);
  httpserver::send(json_reply(out), response);
}

void accept(const httpserver::RouteRequest& request, httpserver::Response& response) {
  Json body = request_body(request);
  auto destination = body_string(body, "destination");
  auto line = body_string(body, "line");
  // Either one missing or empty gives the same 422, before the store is touched.
  if (!destination || !line) {
    httpserver::send(
        httpserver::catchers::json_error(422, "destination and line are required"), response);
    return;
  }
  // A store failure here answers 422 with a phrase and logs a warning, where the other changes log
  // an error and answer 500.
  auto done = store::accept_proposal(request.state.config.data_root, *destination, *line);
  if (done) {
    httpserver::send(ok_reply(), response);
    return;
  }
  // Only the outermost phrase reaches the client: the cap message, or the write step's phrase,
  // never the paths further down the chain.
  spdlog::warn("tag-suggestions/accept rejected {}", kv("error", done.error().message()));
  httpserver::send(httpserver::catchers::json_error(422, done.error().outermost()), response);
}

// The parsed body is a temporary; body_string returns a copy, so the destination does not point
// into it.
void deny(const httpserver::RouteRequest& request, httpserver::Response& response) {
  destination_change(request, response, body_string(request_body(request), "destination"),
                     "tag-suggestions/deny", store::deny_proposal);
}

void delete_tended(const httpserver::RouteRequest& request, httpserver::Response& response) {
  destination_change(request, response, query_destination(request),
                     "tag-suggestions/tended delete", store::delete_tended);
}

void vocabulary_admit(const httpserver::RouteRequest& request, httpserver::Response& response) {
  destination_change(request, response, body_string(request_body(request), "destination"),
                     "tag-vocabulary/admit", store::admit_destination);
}

// Shares prune_destination with vocabulary_delete; the two differ in where the destination comes
// from, body here and query there, and in the log message.
void vocabulary_prune(const httpserver::RouteRequest& request, httpserver::Response& response) {
  destination_change(request, response, body_string(request_body(request), "destination"),
                     "tag-vocabulary/prune", store::prune_destination);
}

void vocabulary_delete(const httpserver::RouteRequest& request, httpserver::Response& response) {
  destination_change(request, response, query_destination(request), "tag-vocabulary delete",
                     store::prune_destination);
}

}  // namespace voruduv_studio::handlers::tag_learning
