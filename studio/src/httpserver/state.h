#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "httpserver/guards.h"
#include "httpserver/ip_addr.h"
#include "httpserver/rate_limit.h"
#include "httpserver/stream_slots.h"
#include "wgctl/wgctl.h"

namespace voruduv_studio::httpserver {

// Everything a server hands to its guards and handlers. Built once per server and shared
// read-only for its life; the members that change carry their own locks.
struct ManagedState {
  guards::GlobalUploadToken global_upload_token;
  guards::RequireAuth require_auth;
  std::chrono::steady_clock::time_point start_instant;
  // One instance shared by both servers.
  std::shared_ptr<rate_limit::RateLimiter> rate_limiter;
  std::string studio_id;
  IpAddr lan_addr = IpAddr::v4(0, 0, 0, 0);
  wgctl::WgCtlState wgctl;
  // A new instance per server.
  std::shared_ptr<rate_limit::PairRateLimiter> pair_rate_limiter;
  std::filesystem::path config_path;
  uint16_t http_port = 0;
  std::filesystem::path data_root;
  std::shared_ptr<StreamSlots> event_streams;
  // The configuration loaded at start-up, the database and the entry notifier; routes that need
  // one answer 500 when it is missing.
  std::shared_ptr<const config::Config> config;
  std::optional<db::DbPool> pool;
  std::optional<entry_notifier::EntryNotifier> entry_notifier;

  guards::TokenGuardState token_guard_state() const {
    return {&require_auth, &global_upload_token, rate_limiter.get()};
  }
};

}  // namespace voruduv_studio::httpserver
