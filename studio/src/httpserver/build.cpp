/*
 * Assembles the HTTP servers, one for the LAN and optionally one for WireGuard, from the same
 * inputs and route table. `build` creates the upload rate limiter and the downloads object once
 * and passes them to both `build_server` calls, while each server gets a state object of its own.
 */
#include "httpserver/build.h"

namespace voruduv_studio::httpserver {

Result<std::unique_ptr<HttpServer>> build_server(
    const BuildInputs& inputs, const std::vector<Route>& table, IpAddr bind,
    std::shared_ptr<rate_limit::RateLimiter> limiter,
    std::shared_ptr<model_acquire::Downloads> downloads, bool lan_only) {
  auto state = std::make_shared<ManagedState>();
  state->db_pool = inputs.pool;
  state->global_upload_token = guards::GlobalUploadToken::from_token(inputs.upload_token);
  state->require_auth = guards::RequireAuth{inputs.config.require_auth};
  state->config = inputs.config;
  state->start_instant = inputs.start_instant;
  state->rate_limiter = std::move(limiter);
  state->model_status = inputs.model_status;
  state->downloads = std::move(downloads);
  state->studio_id = inputs.studio_id;
  state->lan_addr = inputs.lan_addr;
  state->wgctl = inputs.wgctl;
  // Created per call, unlike `limiter`, so each server counts pairing attempts separately; the
  // event stream slots below are per server too.
  state->pair_rate_limiter =
      std::make_shared<rate_limit::PairRateLimiter>(inputs.config.pairing.pair_rate_limit_per_min);
  state->config_path = inputs.config_path;
  state->log_level = inputs.log_level;
  state->mdns_control.emplace(inputs.mdns_control);
  state->live_knobs = inputs.live_knobs;
  state->entry_notifier.emplace(inputs.entry_notifier);
  state->discovered_studios = inputs.discovered_studios;
  state->event_streams = std::make_shared<StreamSlots>(kMaxEventStreams);
  // `build` passes true for the LAN server even when a WireGuard server exists, so the flag picks
  // the listener's routes and does not mean WireGuard is off.
  return HttpServer::create(bind, std::move(state),
                            routes_for(table, lan_only ? Servers::kLanOnly : Servers::kBoth));
}

Result<BuiltServers> build(const BuildInputs& inputs, const std::vector<Route>& table) {
  auto limiter = std::make_shared<rate_limit::RateLimiter>();
  auto downloads = std::make_shared<model_acquire::Downloads>();
  BuiltServers servers;
  if (inputs.wireguard_bind) {
    auto wireguard = build_server(inputs, table, *inputs.wireguard_bind, limiter, downloads, false);
    if (!wireguard) return std::unexpected(std::move(wireguard.error()));
    servers.wireguard = std::move(*wireguard);
  }
  auto lan = build_server(inputs, table, inputs.lan_bind, limiter, downloads, true);
  // On failure here, a WireGuard server already built is destroyed with `servers`, so the caller
  // gets both or an error.
  if (!lan) return std::unexpected(std::move(lan.error()));
  servers.lan = std::move(*lan);
  return servers;
}

}  // namespace voruduv_studio::httpserver
