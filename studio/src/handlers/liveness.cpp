/*
 * Tells a device whether it is still paired and how full the job queue is, in two stages. The
 * guard settles who is asking and either returns a refusal or leaves a LivenessClaim in the
 * request's guard values. The handler reads that claim back, counts the jobs by status and builds
 * the JSON body. The guard has to run first, since the claim is all the handler knows about the
 * caller's pairing.
 */
#include "handlers/liveness.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "auth.h"
#include "handlers/entries/frame.h"
#include "httpserver/catchers.h"
#include "httpserver/route_guards.h"
#include "httpserver/state.h"
#include "store/jobs.h"
#include "store/peers.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace voruduv_studio::handlers::liveness {
namespace {

using httpserver::Reply;
using utils::json::Json;

// The guard stores and the handler looks up under this one key; if the two differed, the handler
// would find no claim and answer an internal error.
constexpr const char* kClaimKey = "liveness_claim";

std::optional<Reply> refuse(const httpserver::RouteRequest& request, int status) {
  return httpserver::catchers::for_status(status, request.http.target);
}

// The device's claim, a refusal (nothing), or a lookup failure.
Result<std::optional<LivenessClaim>> look_up(db::Connection& db, const std::string& device_id,
                                             const std::string& token,
                                             const httpserver::guards::GlobalUploadToken& studio) {
  // The lookup takes a row in whatever status, so a revoked device is told so instead of looking
  // like one that was never paired.
  auto row = store::peers::get_by_device_id_any_status(db, device_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    // With no row there is no device token to compare, so only the studio token can earn
    // "not_paired".
    if (!auth::compare_token_to_hash(token, studio.hash)) return std::nullopt;
    return LivenessClaim{"not_paired", std::nullopt};
  }
  const auto& peer = **row;
  // Once a row exists only its own token counts here. The studio token sent with a paired device's
  // id gives nothing, and the guard then answers 401 without counting a guess.
  if (!peer.upload_token || !auth::matches_stored_token(token, *peer.upload_token)) {
    return std::nullopt;
  }
  if (peer.status == "active") return LivenessClaim{"paired", peer.last_seen_at};
  if (peer.status == "revoked") return LivenessClaim{"revoked", peer.last_seen_at};
  // A row in another status, such as pending, claims nothing even when its token matches.
  return std::nullopt;
}

}  // namespace

std::optional<Reply> liveness_claim(httpserver::RouteRequest& request) {
  const auto& state = request.state;
  if (!httpserver::guards::token_required(state.require_auth.value, request.peer)) {
    request.guard_values[kClaimKey] = LivenessClaim{"not_paired", std::nullopt};
    return std::nullopt;
  }
  // A request without a token guessed nothing, and any page can send one.
  auto presented = httpserver::guards::presented_token(request.http.headers);
  if (!presented) return refuse(request, 401);
  if (!state.db_pool) return refuse(request, 500);
  auto lease = state.db_pool->checkout();
  if (!lease) return refuse(request, 503);
  // A right token guessed nothing, even where it claims nothing: no device named, or another
  // device's row.
  auto refused = [&]() -> std::optional<Reply> {
    // This second check runs only after the claim has failed, to tell a wrong guess from a right
    // token used in the wrong place.
    auto right = auth::is_right_token(*presented, state.global_upload_token.hash,
                                      lease->connection());
    if (!right) return refuse(request, 503);
    if (*right) return refuse(request, 401);
    return httpserver::route_guards::refusal_reply(
        httpserver::guards::wrong_guess(request.peer, state.rate_limiter.get()),
        request.http.target);
  };
  if (!request.http.has_header("X-Device-Id")) return refused();
  // Ids that are no UUID (a desktop's, a named device's) are kept as sent, as uploads keep them.
  const std::string device_id = utils::canonical_id(request.http.get_header_value("X-Device-Id"));
  auto claim = look_up(lease->connection(), device_id, *presented, state.global_upload_token);
  if (!claim) return refuse(request, 503);
  if (!*claim) return refused();
  // The handler's any_cast names exactly LivenessClaim, so that type must be stored, not the
  // optional around it.
  request.guard_values[kClaimKey] = std::move(**claim);
  return std::nullopt;
}

void liveness(const httpserver::RouteRequest& request, httpserver::Response& response) {
  auto found = request.guard_values.find(kClaimKey);
  // The pool is tested again because the guard's path for callers that need no token returns
  // before its own pool check.
  if (found == request.guard_values.end() || !request.state.db_pool) {
    httpserver::send(httpserver::catchers::internal_error(), response);
    return;
  }
  const auto& claim = std::any_cast<const LivenessClaim&>(found->second);
  auto counts = entries::with_conn(*request.state.db_pool,
                                   [](db::Connection& db) -> entries::Step<store::jobs::StatusCounts> {
                                     auto c = store::jobs::counts_by_status(db);
                                     if (!c) return entries::step_error(c.error());
                                     return *c;
                                   });
  if (!counts || !counts->has_value()) {
    httpserver::send(httpserver::catchers::json_error(503, "service unavailable"), response);
    return;
  }
  const auto& c = **counts;
  Json queue = Json::object();
  queue["pending"] = c.queued;
  queue["processing"] = c.processing;
  queue["failed"] = c.failed;
  queue["dead"] = c.dead;
  Json body = Json::object();
  body["reachable"] = true;
  // Cut to whole seconds first, so the seconds field carries no fraction before the Z.
  body["server_time"] = fmt::format(
      "{:%Y-%m-%dT%H:%M:%SZ}",
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  body["pairing"] = claim.pairing;
  body["peer_last_seen"] = claim.peer_last_seen ? Json(*claim.peer_last_seen) : Json(nullptr);
  body["queue"] = std::move(queue);
  httpserver::send(entries::json_reply(body), response);
}

}  // namespace voruduv_studio::handlers::liveness
