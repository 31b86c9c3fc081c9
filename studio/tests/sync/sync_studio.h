#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "entry_notifier.h"
#include "fakes/free_port.h"
#include "routes/table.h"
#include "httpserver/server.h"
#include "httpserver/state.h"
#include "store/content.h"
#include "store/reconcile_fixture.h"
#include "utils/files.h"
#include "utils/random.h"
#include "utils/uuid.h"
#include "reconcile_sync/fetch.h"
#include "reconcile_sync/loop.h"

namespace voruduv_studio::testing {

// A random token of the form pairing mints: 64 lowercase hexadecimal characters.
inline std::string sync_token() { return utils::random_hex(32); }

// One studio in this process: a database and data root, and the two peer-sync routes served on
// `address` (127.0.0.1 unless a test's own network namespace holds another) from the studio's own
// route table.
class SyncStudio {
 public:
  explicit SyncStudio(bool require_auth = true, std::string address = "127.0.0.1")
      : address_(std::move(address)),
        id_(utils::new_uuid_v4()),
        own_token_(sync_token()),
        notifier_(entry_notifier::EntryNotifier::with_pool(store_.pool(), id_)) {
    auto state = std::make_shared<httpserver::ManagedState>();
    state->config.data_root = root();
    state->config.require_auth = require_auth;
    state->config.http_port = free_port();
    state->global_upload_token = httpserver::guards::GlobalUploadToken::from_token(own_token_);
    state->require_auth.value = require_auth;
    // The lockout's clock moves on only when a test asks it to forget.
    state->rate_limiter = std::make_shared<httpserver::rate_limit::RateLimiter>(
        [skipped = skipped_] { return std::chrono::steady_clock::now() + skipped->load(); });
    state->db_pool = store_.pool();
    state->entry_notifier = notifier_;
    state->studio_id = id_;
    config_ = state->config;
    std::vector<httpserver::Route> routes;
    for (auto& route : httpserver::routes_for(routes::table(), httpserver::Servers::kLanOnly)) {
      // The sync routes, and the owner's tag gesture for the tests that make one here.
      if (route.path.starts_with("/reconcile/") || route.path == "/entries/<uuid>/tag") {
        routes.push_back(std::move(route));
      }
    }
    auto server =
        httpserver::HttpServer::create(*httpserver::IpAddr::parse(address_), state, routes);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    EXPECT_TRUE(server_->bind().has_value());
    thread_ = std::thread([this] { (void)server_->serve(); });
    port_ = state->config.http_port;
  }
  SyncStudio(const SyncStudio&) = delete;
  SyncStudio& operator=(const SyncStudio&) = delete;
  ~SyncStudio() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& id() const { return id_; }
  const std::string& own_token() const { return own_token_; }
  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  ReconcileStudio& store() { return store_; }
  db::Connection& db() { return store_.db(); }
  const std::filesystem::path& root() const { return store_.root(); }
  config::Config& config() { return config_; }
  const entry_notifier::EntryNotifier& notifier() const { return notifier_; }
  // Moves the lockout's clock past any count and lock, so a table of refusals is judged case by
  // case.
  void forget_failures() { *skipped_ = skipped_->load() + std::chrono::minutes(3); }

  // An active studio row for `peer_id` that admits `inbound` and calls `base_url` with
  // `outbound`, as a granted come-aboard leaves it.
  void seat(const std::string& peer_id, const std::string& inbound, const std::string& outbound,
            const std::string& base_url) {
    exec_sql(db(),
             "INSERT OR REPLACE INTO peers (device_id, node_kind, status, upload_token, "
             "outbound_token, peer_base_url, paired_at) VALUES (?, 'studio', 'active', ?, ?, ?, "
             "'2026-05-01T00:00:00+00:00')",
             peer_id, inbound, outbound, base_url);
  }

  // The owner's tag gesture on this studio, as the pages send it; the answer's status.
  long patch_tag(const std::string& entry, const std::string& body) {
    utils::http::Request request;
    request.method = "PATCH";
    request.url = base_url() + "/entries/" + entry + "/tag";
    request.headers = {{"X-Upload-Token", own_token_}, {"Content-Type", "application/json"}};
    request.body = body;
    request.timeout = std::chrono::seconds(10);
    auto answer = utils::http::perform(request);
    return answer ? answer->status : 0;
  }

  // One pass of this studio's sync against `peer`.
  Status pass_against(const std::string& peer_id, const std::string& base_url,
                      const std::string& token) {
    reconcile_sync::PassContext ctx{id_,     peer_id,       base_url,  token,
                                            config_, store_.pool(), notifier_, {}};
    return reconcile_sync::sync_one_peer(ctx);
  }

  // One cycle over the peers table, as the loop runs it, remembering the peers as the loop does.
  void cycle() {
    reconcile_sync::run_cycle(config_, id_, notifier_, store_.pool(), {}, &memory_);
  }
  reconcile_sync::PeerMemory& memory() { return memory_; }

 private:
  ReconcileStudio store_;
  std::string address_;
  std::string id_;
  std::string own_token_;
  entry_notifier::EntryNotifier notifier_;
  config::Config config_;
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> skipped_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration>>();
  std::unique_ptr<httpserver::HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  reconcile_sync::PeerMemory memory_;
};

// The entry notices received so far, as "<kind> <entry id>" ("log-cleared " for a clear).
inline std::vector<std::string> entry_notices(
    utils::Broadcast<entry_notifier::Notice>::Receiver& receiver) {
  std::vector<std::string> out;
  for (;;) {
    auto got = receiver.recv_for(std::chrono::seconds(0));
    if (!got.value) return out;
    if (const auto* notice = std::get_if<entry_notifier::EntryNotice>(&*got.value)) {
      out.push_back(std::string(entry_notifier::kind_text(notice->kind)) + " " + notice->entry_id);
    }
  }
}

// Seats two studios on each other, each with its own token for the other.
inline void seat_each_other(SyncStudio& a, SyncStudio& b) {
  std::string a_to_b = sync_token();
  std::string b_to_a = sync_token();
  a.seat(b.id(), b_to_a, a_to_b, b.base_url());
  b.seat(a.id(), a_to_b, b_to_a, a.base_url());
}

}  // namespace voruduv_studio::testing
