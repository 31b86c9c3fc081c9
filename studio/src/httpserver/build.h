#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/route.h"
#include "httpserver/server.h"
#include "httpserver/state.h"
#include "utils/error.h"

namespace voruduv_studio::httpserver {

// What start-up hands to the servers; each server takes its own handle of every shared value.
struct BuildInputs {
  config::Config config;
  db::DbPool pool;
  std::optional<IpAddr> wireguard_bind;
  IpAddr lan_bind;
  IpAddr lan_addr;  // the advertised LAN address, else the LAN bind address
  std::string upload_token;
  std::chrono::steady_clock::time_point start_instant;
  model_status::ModelStatus model_status;
  std::string studio_id;
  wgctl::WgCtlState wgctl;
  config::ConfigPath config_path;
  config::LogLevelHandle log_level;
  config::MdnsControlTx mdns_control;
  std::shared_ptr<config::LiveKnobs> live_knobs;
  entry_notifier::EntryNotifier entry_notifier;
  std::shared_ptr<mdns::DiscoveredStudios> discovered_studios;
};

struct BuiltServers {
  std::unique_ptr<HttpServer> wireguard;  // absent in LAN-only mode
  std::unique_ptr<HttpServer> lan;
};

// Builds the WireGuard server (when there is an address for it) and the LAN server, sharing one
// failed-token limiter and one owner of model downloads, which the last server to go takes with
// it. Each mounts its share of `table`. Nothing is bound yet.
Result<BuiltServers> build(const BuildInputs& inputs, const std::vector<Route>& table);

// One server on one address; `lan_only` adds the pairing handshake routes.
Result<std::unique_ptr<HttpServer>> build_server(
    const BuildInputs& inputs, const std::vector<Route>& table, IpAddr bind,
    std::shared_ptr<rate_limit::RateLimiter> limiter,
    std::shared_ptr<model_acquire::Downloads> downloads, bool lan_only);

}  // namespace voruduv_studio::httpserver
