#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "utils/error.h"

// The initiating side of peer sync: every interval, one pass against each seated peer studio in
// turn (exchange, merge, content and audio, push). No database connection is held across a
// request, and a stop request ends the wait, or the request under way, within about a second.
namespace voruduv_studio::worker::reconcile_sync {

inline constexpr std::chrono::seconds kInterval{60};
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Audio is fetched in ranges of this size, each checked to continue the partial file.
inline constexpr uint64_t kAudioRangeBytes = uint64_t{8} << 20;
// The largest answer read into memory: an exchange, one tier file or sidecar.
inline constexpr size_t kExchangeBodyCap = size_t{256} << 20;
inline constexpr size_t kFileBodyCap = size_t{16} << 20;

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
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// One pass against one peer. Content and audio failures are logged inside and never fail it.
Status sync_one_peer(const PassContext& ctx);
Status fetch_content_for_remote_entries(const PassContext& ctx);
Status fetch_t0_for_full_replicas(const PassContext& ctx);

// Lists the active peers that have a base URL and an outbound token and runs a pass against each.
void run_cycle(const config::Config& config, const std::string& studio_id,
               const entry_notifier::EntryNotifier& notifier, const db::DbPool& pool,
               std::stop_token stop);

// Sleeps an interval, runs a cycle, and again, until a stop is requested.
void run_loop(std::stop_token stop, config::Config config, std::string studio_id,
              entry_notifier::EntryNotifier notifier, db::DbPool pool,
              std::chrono::milliseconds interval = kInterval);

// The total after the last "/" of a "Content-Range" value ("bytes 0-9/10" gives 10); none for
// "*", a missing value or anything that is not a decimal.
std::optional<uint64_t> parse_content_range_total(const std::optional<std::string>& header);
// The first byte of a "bytes <first>-<last>/<total>" value.
std::optional<uint64_t> parse_content_range_start(const std::optional<std::string>& header);

}  // namespace voruduv_studio::worker::reconcile_sync
