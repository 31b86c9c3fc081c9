#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "store/reconcile/messages.h"
#include "utils/error.h"
#include "utils/http_client.h"

// The initiating side of peer sync: every interval, one pass against each seated peer studio in
// turn (exchange, merge, content and audio, push). No database connection is held across a
// request, and a stop request ends the wait, or the request under way, within about a second.
namespace voruduv_studio::reconcile_sync {

inline constexpr std::chrono::seconds kInterval{60};
// A request fails once fewer than kRequestLowSpeedBytes a second move for this long (a slow link
// that moves bytes is given the time it needs), or at the latest after kRequestCeiling.
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr long kRequestLowSpeedBytes = 64;
inline constexpr std::chrono::milliseconds kRequestCeiling{std::chrono::minutes(30)};
// After a round that timed out, the next asks for and pushes half as many entries, down to this.
inline constexpr size_t kSmallestShare = 10;
// Audio streams into its partial file; a transfer that stays below this many bytes a second for
// the stall time ends, and so does one that runs past its share of a pass. What arrived stays and
// the next pass asks for the rest.
inline constexpr long kAudioLowSpeedBytes = 512;
inline constexpr std::chrono::seconds kAudioStall{30};
inline constexpr std::chrono::milliseconds kAudioBudget{std::chrono::minutes(5)};
// Payloads pushed in one request, so each batch is applied and acknowledged well within the
// request time-out.
inline constexpr size_t kPushBatch = 200;
// Connections to a peer that fetch content and audio at once, each an entry at a time.
inline constexpr size_t kFetchConnections = 4;
// Opening exchanges of one pass while the peer says it has more to send.
inline constexpr int kMaxRounds = 100;
// The largest answer read into memory: an exchange, one tier file or sidecar.
inline constexpr size_t kExchangeBodyCap = size_t{256} << 20;
inline constexpr size_t kFileBodyCap = size_t{16} << 20;

// What the loop keeps of each peer from one pass to the next: whether the peer's last answer said
// it reads summary-form requests. Forgotten when the process ends; a first pass always sends ids
// in full.
class PeerMemory {
 public:
  bool reads_summaries(const std::string& peer) const;
  void note(const std::string& peer, bool reads_summaries);

  // How many entries one round with the peer asks for or pushes: halved after a round that
  // timed out, doubled after one that did not, within kSmallestShare and `largest`.
  size_t share(const std::string& peer, size_t largest) const;
  void note_round(const std::string& peer, bool timed_out, size_t largest);

  // Files a peer answered 404 for, by entry, with the number of ledger lines the entry had then:
  // not asked for again until that entry's ledger changes.
  bool known_missing(const std::string& peer, const std::string& id, std::string_view file,
                     size_t ledger_lines) const;
  void note_missing(const std::string& peer, const std::string& id, std::string_view file,
                    size_t ledger_lines);

 private:
  struct Missing {
    size_t ledger_lines = 0;
    std::vector<std::string> files;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> summaries_;
  std::unordered_map<std::string, size_t> shares_;
  // By peer, then entry.
  std::unordered_map<std::string, std::unordered_map<std::string, Missing>> missing_;
};

// What one pass needs; borrowed for the pass.
struct PassContext {
  std::string studio_id;
  std::string peer;      // the peer's device id
  std::string base_url;  // trailing "/" removed
  std::string token;
  const config::Config& config;
  const db::DbPool& pool;
  const entry_notifier::EntryNotifier& notifier;
  std::stop_token stop;
  std::chrono::milliseconds timeout = kRequestTimeout;  // without bytes moving
  std::chrono::seconds audio_stall = kAudioStall;
  std::chrono::milliseconds audio_budget = kAudioBudget;
  // The connections of the pass; sync_one_peer sets it.
  utils::http::Session* session = nullptr;
  // What the loop remembers of its peers; none: every pass sends ids in full.
  PeerMemory* memory = nullptr;
};

// One pass against one peer. Content and audio failures are logged inside and never fail it.
Status sync_one_peer(const PassContext& ctx);
}  // namespace voruduv_studio::reconcile_sync
