#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "config/knobs.h"
#include "config/mdns_control.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "httpserver/guards.h"
#include "httpserver/ip_addr.h"
#include "httpserver/rate_limit.h"
#include "httpserver/stream_slots.h"
#include "mdns/mdns.h"
#include "models/model_acquire.h"
#include "models/model_status.h"
#include "wgctl/wgctl.h"

namespace voruduv_studio::httpserver {

// Everything a server hands to its guards and handlers, in the order it is registered. Built
// once per server and shared read-only for its life; the members that change carry their own
// locks. The optional members are always present in a running studio; tests of the frame alone
// leave them out.
struct ManagedState {
  std::optional<db::DbPool> db_pool;
  guards::GlobalUploadToken global_upload_token;
  guards::RequireAuth require_auth;
  config::Config config;
  std::chrono::steady_clock::time_point start_instant;
  // One instance shared by both servers.
  std::shared_ptr<rate_limit::RateLimiter> rate_limiter;
  model_status::ModelStatus model_status;
  std::shared_ptr<model_acquire::Downloads> downloads;
  std::string studio_id;
  IpAddr lan_addr = IpAddr::v4(0, 0, 0, 0);
  wgctl::WgCtlState wgctl;
  // A new instance per server.
  std::shared_ptr<rate_limit::PairRateLimiter> pair_rate_limiter;
  config::ConfigPath config_path;
  config::LogLevelHandle log_level;
  std::optional<config::MdnsControlTx> mdns_control;
  std::shared_ptr<config::LiveKnobs> live_knobs;
  std::optional<entry_notifier::EntryNotifier> entry_notifier;
  std::shared_ptr<mdns::DiscoveredStudios> discovered_studios;
  // Caps the event streams, which each hold a server thread.
  std::shared_ptr<StreamSlots> event_streams;
  // Bytes free to the data root's file system; empty asks the file system itself. Tests put a
  // figure of their own here to reach the low-space refusal.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Requested when the server begins to stop, so long-lived streams end instead of holding it.
  std::stop_source shutdown;

  guards::TokenGuardState token_guard_state() const {
    return {&require_auth, &global_upload_token, rate_limiter.get()};
  }
};

}  // namespace voruduv_studio::httpserver
