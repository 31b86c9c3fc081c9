/*
 * Runs both sides of seating two studios with each other over HTTP. A request body goes through
 * read_body, then value checks in the public handler, then a route function that is lent a pooled
 * connection and returns a Reply. On the answering side, ask stores a pending row and hands out a
 * token, and poll turns the row's state into a status code for that token. On the asking side,
 * initiate posts to the other studio and leaves the polling to a background thread. ask and seat
 * hold the same mutex, so their lookups and writes do not interleave.
 */
#include "handlers/come_aboard/come_aboard.h"

#include <thread>

#include <spdlog/spdlog.h>

#include "callsign/callsign.h"
#include "handlers/come_aboard/initiate.h"
#include "handlers/entries/frame.h"
#include "handlers/pair/grant.h"
#include "handlers/pair/replies.h"
#include "httpserver/catchers.h"
#include "httpserver/rate_limit.h"
#include "httpserver/state.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::come_aboard {
namespace {

using httpserver::Reply;
using pair::bad_request;
using pair::service_unavailable;
using utils::json::Json;
using utils::log::kv;

// A body as the JSON reader takes it: an object, or its values as an array in member order.
// Malformed JSON is 400; a wrong shape, a repeated member or a missing one 422.
std::expected<Json, Reply> read_body(const httpserver::RouteRequest& request,
                                     std::initializer_list<const char*> members,
                                     std::initializer_list<const char*> required) {
  // The body is parsed twice to tell two failures apart. This pass fails on bad syntax, so when
  // the next one refuses text that this one took, a repeated member is the cause and the answer is
  // 422 instead of 400.
  if (!utils::json::parse(request.body))
    return std::unexpected(*httpserver::catchers::for_status(400, request.http.path));
  auto body = utils::json::parse(request.body, utils::json::Duplicates::kRefuse);
  auto refuse = [&] { return std::unexpected(httpserver::catchers::unprocessable(request.http.path)); };
  if (!body) return refuse();
  Json fields = Json::object();
  // Array values are matched to members by position. A longer array is refused, while a shorter
  // one leaves the last members absent for the check below to judge: three values for come_aboard
  // fill schema_version, device_id and device_label, and the missing base_url then gives 422.
  if (body->is_array()) {
    if (body->size() > members.size()) return refuse();
    size_t i = 0;
    for (const char* member : members) {
      if (i < body->size()) fields[member] = (*body)[i];
      ++i;
    }
  } else if (body->is_object()) {
    fields = std::move(*body);
  } else {
    return refuse();
  }
  // Null counts as absent, so a null label passes and a null device_id does not. Once this loop is
  // done, callers may read required members as strings without testing them again. Members of an
  // object that are not in the list are kept and not checked.
  for (const char* member : members) {
    auto found = fields.find(member);
    const bool is_required = std::find_if(required.begin(), required.end(), [&](const char* r) {
                               return std::string_view(r) == member;
                             }) != required.end();
    if (found == fields.end() || found->is_null()) {
      if (is_required) return refuse();
      continue;
    }
    // The one numeric member must fit 32 unsigned bits: -1 and 4294967296 are refused here with
    // 422, while 2 passes and is turned down later by come_aboard with 400.
    if (std::string_view(member) == "schema_version") {
      if (!found->is_number_unsigned() || found->get<uint64_t>() > UINT32_MAX) return refuse();
    } else if (!found->is_string()) {
      return refuse();
    }
  }
  return fields;
}

// An absent member and a null one both come out as none, which is how read_body lets an optional
// label through.
std::optional<std::string> optional_text(const Json& fields, const char* key) {
  auto found = fields.find(key);
  if (found == fields.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The 202 body of a new request. The asker puts pending_token in its poll URL, so this reply is
// what lets it learn the outcome.
Reply pending_reply(std::string_view token, const config::Config& config) {
  Json body = Json::object();
  body["schema_version"] = 1;
  body["status"] = "pending";
  body["pending_token"] = std::string(token);
  body["poll_after_s"] = config.pairing.pair_poll_after_s;
  return entries::json_reply(body, 202);
}

// Lends one pooled connection to `route` and sends the reply it returns. A missing pool and a
// failed checkout both end in 503, but only the second has an error to log. The lease lives until
// this function returns, so the connection outlasts the call, and `route` must not keep the
// reference.
template <typename Fn>
void with_connection(const httpserver::RouteRequest& request, httpserver::Response& response,
                     std::string_view where, Fn&& route) {
  std::optional<db::Lease> lease;
  if (request.state.db_pool) {
    auto checked = request.state.db_pool->checkout();
    if (!checked) {
      spdlog::error("{} {}", where, kv("error", checked.error().message()));
    } else {
      lease.emplace(std::move(*checked));
    }
  }
  if (!lease) {
    httpserver::send(service_unavailable("database unavailable"), response);
    return;
  }
  httpserver::send(route(lease->connection()), response);
}

// Decides a come-aboard request whose fields are already validated. The checks run from the most
// settled state to the least: already seated, already pending, id used by a phone, table full.
// Only then is a token minted and stored.
Reply ask(const httpserver::RouteRequest& request, db::Connection& db, const Json& fields,
          const std::string& device_id) {
  const config::Config& config = request.state.config;
  const std::optional<std::string> label = optional_text(fields, "device_label");
  const std::string base_url = fields["base_url"];
  // Held from the first lookup to the insert. Without it two requests for one device id could both
  // find no pending row and both be given a token.
  std::lock_guard lock(pair::PairingLocks::get().request);
  auto active = store::peers::get_by_device_id(db, device_id);
  // Both conditions matter: an active studio row without upload_token is seated in one direction
  // only, so it goes on and may ask for the other. A complete one gets 200, which initiate on the
  // other side reports as already_aboard.
  if (active && *active && (*active)->node_kind == "studio" && (*active)->upload_token) {
    Json body = Json::object();
    body["status"] = "active";
    body["device_id"] = (*active)->device_id;
    body["device_callsign"] = callsign::derive(callsign::kStudio, device_id);
    body["hint"] = "already fully seated; re-seat with ?force=true";
    return entries::json_reply(body, 200);
  }
  const uint64_t lifetime = config.pairing.pending_expires_s;
  // A pending studio request blocks a new one only until pending_expires_s has passed since
  // requested_at, so an asker that lost its token can try again after that.
  auto pending = store::peers::get_pending_by_device_id(db, device_id);
  if (pending && *pending && (*pending)->node_kind == "studio" &&
      !pair::is_expired((*pending)->requested_at, lifetime, utils::time::now())) {
    // A request carries no proof of who sent it, so its token is never handed out twice.
    return entries::error_reply(409, "come-aboard request already pending for this studio");
  }
  // This lookup ignores status, so a phone's row in any state keeps a studio from taking over its
  // device id.
  auto any = store::peers::get_by_device_id_any_status(db, device_id);
  if (!any) {
    spdlog::error("db query failed at POST /come-aboard {}", kv("error", any.error().message()));
    return service_unavailable("database unavailable");
  }
  if (*any && (*any)->node_kind != "studio") {
    return entries::error_reply(409, "device id belongs to a paired phone");
  }
  // The result has two layers. A failure outside is a database error and gives 503. A value inside
  // means there is no room and becomes the refusal, while an empty inside lets the request go on.
  auto room = pair::make_room_for_request(db, lifetime, request.peer);
  if (!room) {
    spdlog::error("pending bound check failed at POST /come-aboard {}",
                  kv("error", room.error().message()));
    return service_unavailable("database unavailable");
  }
  if (*room) return pair::pending_table_full(**room);
  const std::string token = pair::mint_token();
  if (auto inserted = store::peers::insert_come_aboard_pending(db, device_id, label, base_url,
                                                               token, utils::time::now_iso8601());
      !inserted) {
    spdlog::error("insert_come_aboard_pending failed {}", kv("error", inserted.error().message()));
    return service_unavailable("database write failed");
  }
  // Recorded only after the insert succeeded, so a failed write leaves no address noted for a
  // token that nobody received.
  pair::note_request_address(token, request.peer);
  // The log line carries the id, the callsign and the URL without its credentials. The token is
  // left out, since whoever holds it can poll for the grant.
  spdlog::info("come-aboard request created — awaiting operator grant {} {} {}",
               kv("device_id", device_id),
               kv("device_callsign", callsign::derive(callsign::kStudio, device_id)),
               kv("base_url", strip_userinfo(base_url)));
  return pending_reply(token, config);
}

// Translates the row behind a token into the codes run_poll_task acts on: 202 means ask again, 200
// carries the grant, 403 is a refusal. An unknown token gives 404 and a grant fetched too late
// 410, both of which end the polling.
Reply poll(const httpserver::RouteRequest& request, db::Connection& db) {
  auto found = store::peers::get_by_pending_token(db, request.param("token"));
  if (!found) {
    spdlog::error("db query failed at poll_come_aboard {}", kv("error", found.error().message()));
    return service_unavailable("database unavailable");
  }
  if (!*found) return entries::error_reply(404, "unknown pending_token");
  const db::models::Peer& row = **found;
  const auto& pairing = request.state.config.pairing;
  Json body = Json::object();
  // A seated studio without our token keeps its status while its own request is decided.
  const bool seated_request = row.status == "active" && row.node_kind == "studio" && !row.upload_token;
  // The grant is built only while within_grant_window accepts approved_at. After that the same
  // token gets 410, so an old token stops yielding the upload token.
  if (row.status == "active" && row.node_kind == "studio" && !seated_request) {
    if (pair::within_grant_window(row.approved_at, pairing.pending_expires_s, utils::time::now()))
      return pair::build_studio_granted_response(row, pair::StudioContext::of(request.state));
    body["status"] = "expired";
    body["error"] = "pairing request expired";
    return entries::json_reply(body, 410);
  }
  // A seated studio's row stays active even when its new request is refused, so denied_at is the
  // only sign of the refusal. This test must come before the pending one, which also accepts
  // seated_request and would keep answering 202.
  if (row.status == "denied" || (seated_request && row.denied_at)) {
    body["status"] = "refused";
    return entries::json_reply(body, 403);
  }
  if (row.status == "pending" || seated_request) {
    body["status"] = "pending";
    body["poll_after_s"] = pairing.pair_poll_after_s;
    return entries::json_reply(body, 202);
  }
  // Reached by states that have no answer above, such as a revoked row or an active row that is
  // not a studio.
  return service_unavailable("unexpected peer state");
}

// Stores the token and URL this studio will use towards another one, supplied by the caller. No
// row, or a studio row that is neither revoked nor denied, leads to the write.
Reply seat(db::Connection& db, const Json& fields, const std::string& studio_id) {
  const std::string outbound_token = fields["outbound_token"];
  const std::string base_url = fields["peer_base_url"];
  // The same mutex as in ask, so a request for this id cannot change the row between the lookup
  // and the seat.
  std::lock_guard lock(pair::PairingLocks::get().request);
  auto existing = store::peers::get_by_device_id_any_status(db, studio_id);
  if (!existing) {
    spdlog::error("db query failed at seat_studio_peer {}", kv("error", existing.error().message()));
    return service_unavailable("database unavailable");
  }
  if (*existing) {
    const db::models::Peer& row = **existing;
    if (row.node_kind != "studio") return entries::error_reply(409, "studio id belongs to a paired phone");
    // Seating over a closed row would undo the owner's decision, so the caller gets 409 with the
    // status named in the message.
    if (row.status == "revoked" || row.status == "denied") {
      return entries::error_reply(409, "studio peer is " + row.status + "; it must come aboard again");
    }
  }
  if (auto seated = store::peers::seat_studio_outbound_peer(
          db, studio_id, optional_text(fields, "studio_label"), outbound_token, base_url);
      !seated) {
    spdlog::error("seat_studio_outbound_peer failed {}", kv("error", seated.error().message()));
    return service_unavailable("database write failed");
  }
  const std::string studio_callsign = callsign::derive(callsign::kStudio, studio_id);
  spdlog::info("studio peer outbound direction seated {} {} {}", kv("studio_id", studio_id),
               kv("callsign", studio_callsign), kv("peer_base_url", strip_userinfo(base_url)));
  // The reply repeats what was seated, except outbound_token, which appears neither here nor in
  // the log.
  Json body = Json::object();
  body["status"] = "seated";
  body["studio_id"] = studio_id;
  body["studio_callsign"] = studio_callsign;
  body["peer_base_url"] = base_url;
  return entries::json_reply(body, 200);
}

// One count for the process, sized by the configuration the first request sees.
httpserver::rate_limit::PairRateLimiter& come_aboard_limiter(const config::Config& config) {
  // A local static is built once even when several first requests arrive together, so they all
  // count on the same limiter.
  static httpserver::rate_limit::PairRateLimiter limiter(config.pairing.pair_rate_limit_per_min);
  return limiter;
}

std::string lan_base_url(const httpserver::ManagedState& state) {
  return pair::lan_base_url(pair::StudioContext::of(state));
}

// Asks another studio for a seat and waits up to ten seconds for its first answer. The caller then
// gets 200 if the seat exists, 202 if the decision is pending, 503 if no usable answer came, and
// 502 for any other status.
Reply initiate(const httpserver::RouteRequest& request, const Json& fields) {
  const httpserver::ManagedState& state = request.state;
  const std::string given = fields["peer_base_url"];
  if (!is_http_url(given)) return bad_request("peer_base_url must be an absolute http(s) URL");
  // The URL is kept in two forms: `given`, credentials included, for the requests, and `peer`
  // without them for log lines.
  const std::string peer = strip_userinfo(given);
  // At least one second, because a configured 0 would make the poll loop run without a pause. A
  // setting of 0 gives 1, and 5 stays 5.
  const auto interval =
      std::chrono::seconds(std::max<uint64_t>(1, state.config.pairing.pair_poll_after_s));
  Json ask_body = Json::object();
  ask_body["schema_version"] = 1;
  ask_body["device_id"] = state.studio_id;
  ask_body["device_label"] = state.config.mdns.instance_name;
  ask_body["base_url"] = lan_base_url(state);

  utils::http::Request post;
  post.method = "POST";
  post.url = given + "/come-aboard";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = utils::json::dump(ask_body);
  post.timeout = std::chrono::seconds(10);
  post.max_response_bytes = kMaxPeerBodyBytes;
  auto answer = utils::http::perform(post);
  if (!answer) {
    std::string error = answer.error().timed_out ? "timed out" : answer.error().error.message();
    spdlog::warn("come-aboard POST to peer failed {} {}", kv("error", error), kv("peer", peer));
    return service_unavailable("could not reach the peer studio");
  }
  // An answer that is not JSON becomes an empty object, so the status code alone can still decide
  // the outcome.
  auto parsed = utils::json::parse(answer->body);
  Json detail = parsed ? std::move(*parsed) : Json::object();
  Json body = Json::object();
  if (answer->status == 200) {
    body["status"] = "already_aboard";
    body["peer_base_url"] = given;
    return entries::json_reply(body, 200);
  }
  if (answer->status == 202) {
    // end() only gives `token` a value when the answer is not an object. The condition below tests
    // is_object first, so that iterator is never read.
    auto token = detail.is_object() ? detail.find("pending_token") : detail.end();
    if (!detail.is_object() || token == detail.end() || !token->is_string())
      return service_unavailable("peer omitted pending_token");
    // The task takes its pool by dereferencing this pointer, so a missing pool has to end the
    // request here.
    if (!state.db_pool) return service_unavailable("database unavailable");
    // The task owns its strings and its pool member, because the thread goes on after this request
    // and its objects are gone.
    PollTask task{given, token->get<std::string>(), *state.db_pool, interval, state.studio_id};
    // Nothing joins the thread, so the 202 goes out at once and the final outcome shows up only in
    // the log and in the peer's row.
    std::thread([task = std::move(task)] { run_poll_task(task, PollEnv::real()); }).detach();
    body["status"] = "pending";
    body["peer_base_url"] = given;
    body["poll_after_s"] = interval.count();
    return entries::json_reply(body, 202);
  }
  // The peer's own explanation is passed on: a 409 from its ask becomes a 502 here with "peer
  // returned 409" and the peer's JSON under detail.
  body["error"] = fmt::format("peer returned {}", answer->status);
  body["detail"] = std::move(detail);
  return entries::json_reply(body, 502);
}

}  // namespace

// Validates in order: shape, rate, schema version, device id, base URL. The database is touched
// only once all of these hold.
void come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto fields = read_body(request, {"schema_version", "device_id", "device_label", "base_url"},
                          {"schema_version", "device_id", "base_url"});
  if (!fields) return httpserver::send(fields.error(), response);
  const httpserver::ManagedState& state = request.state;
  // Unauthenticated: limited like the phone's pairing request, on a counter of its own.
  if (request.peer) {
    auto decision = come_aboard_limiter(state.config).check_and_record(*request.peer);
    if (decision.locked)
      return httpserver::send(pair::too_many_requests(decision.retry_after_s), response);
  }
  const uint64_t version = (*fields)["schema_version"];
  if (version != 1) {
    return httpserver::send(
        bad_request(fmt::format("unsupported schema_version {}; expected 1", version)), response);
  }
  // The canonical form is used from here on, both for the comparison with this studio's id and as
  // the key of the row.
  auto canonical = utils::canonical_uuid((*fields)["device_id"].get<std::string>());
  if (!canonical) return httpserver::send(bad_request("device_id must be a valid UUID"), response);
  const std::string& device_id = *canonical;
  if (device_id == state.studio_id)
    return httpserver::send(bad_request("device_id is this studio's own id"), response);
  if (!is_http_url((*fields)["base_url"].get<std::string>()))
    return httpserver::send(bad_request("base_url must be an absolute http(s) URL"), response);
  // The lambda captures locals by reference, which holds because with_connection runs it before
  // returning.
  with_connection(request, response, "db unavailable at POST /come-aboard",
                  [&](db::Connection& db) { return ask(request, db, *fields, device_id); });
}

// There is no body to read: the token in the path is the whole input.
void poll_come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response) {
  with_connection(request, response, "db unavailable at poll_come_aboard",
                  [&](db::Connection& db) { return poll(request, db); });
}

// Applies the same id and URL checks as come_aboard before seat may write. A studio cannot be
// seated with itself.
void seat_studio_peer(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto fields = read_body(request, {"studio_id", "studio_label", "outbound_token", "peer_base_url"},
                          {"studio_id", "outbound_token", "peer_base_url"});
  if (!fields) return httpserver::send(fields.error(), response);
  auto canonical = utils::canonical_uuid((*fields)["studio_id"].get<std::string>());
  if (!canonical) return httpserver::send(bad_request("studio_id must be a valid UUID"), response);
  const std::string& studio_id = *canonical;
  if (studio_id == request.state.studio_id)
    return httpserver::send(bad_request("studio_id is this studio's own id"), response);
  if (!is_http_url((*fields)["peer_base_url"].get<std::string>()))
    return httpserver::send(bad_request("peer_base_url must be an absolute http(s) URL"), response);
  with_connection(request, response, "db unavailable at seat_studio_peer",
                  [&](db::Connection& db) { return seat(db, *fields, studio_id); });
}

// No connection is checked out here, so none is held while the other studio takes its time to
// answer.
void initiate_come_aboard(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto fields = read_body(request, {"peer_base_url"}, {"peer_base_url"});
  if (!fields) return httpserver::send(fields.error(), response);
  httpserver::send(initiate(request, *fields), response);
}

// Without a discovery source the reply is still 200 with an empty array, so clients need no
// special case.
void discovered_studios(const httpserver::RouteRequest& request, httpserver::Response& response) {
  Json studios = Json::array();
  if (request.state.discovered_studios) {
    for (const mdns::DiscoveredStudio& studio : request.state.discovered_studios->snapshot())
      studios.push_back(mdns::to_json(studio));
  }
  Json body = Json::object();
  body["studios"] = std::move(studios);
  httpserver::send(entries::json_reply(body, 200), response);
}

}  // namespace voruduv_studio::handlers::come_aboard
