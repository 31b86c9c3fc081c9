#include "store/reconcile/reconcile.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "store/epoch.h"
#include "utils/log.h"
#include "utils/time.h"

namespace voruduv_studio::store::reconcile {

bool epoch_less(const epoch::FleetEpoch& a, const epoch::FleetEpoch& b) {
  if (a.counter != b.counter) return a.counter < b.counter;
  // std::string compares as unsigned bytes, a proper prefix being the smaller.
  return a.origin < b.origin;
}

Result<EpochOutcome> reconcile_peer_epoch(db::Connection& db, const fs::path& data_root,
                                          const epoch::FleetEpoch& peer, const PeerClock& clock,
                                          std::string_view peer_id) {
  auto local = epoch::get(db);
  if (!local) return wrap(std::move(local), "reading fleet epoch");
  if (*local == peer) return EpochOutcome::kSame;
  if (epoch_less(peer, *local)) return EpochOutcome::kPeerBehind;
  // Each reset steps the counter by one; a leap towards its ceiling would leave the fleet unable
  // to reset ever again.
  const bool leaps = local->counter < std::numeric_limits<int64_t>::max() - kMaxEpochStep &&
                     peer.counter > local->counter + kMaxEpochStep;
  if (leaps) {
    spdlog::warn("reconcile: refused a fleet epoch that jumps past any run of resets {} {} {}",
                 utils::log::kv("peer", peer_id), utils::log::kv("counter", peer.counter),
                 utils::log::kv("highest_seen", local->counter));
    return EpochOutcome::kRefused;
  }
  // An epoch that carries its time clears only what was captured before its reset ran, so a
  // memo recorded here since survives; without one, everything goes. The time is the peer's
  // clock's, so it is compared in this studio's terms.
  epoch::FleetEpoch adopted = peer;
  std::optional<utils::time::Instant> made_at;
  if (peer.made_at) {
    if (auto parsed = utils::time::parse_rfc3339(*peer.made_at)) {
      // No reset was made later than now; a time past it would clear what is captured meanwhile.
      made_at = std::min(clock.to_local(parsed->utc), utils::time::now());
      adopted.made_at = utils::time::format_rfc3339(*made_at);
    }
  }
  auto cleared = made_at ? epoch::clear_captured_before(db, data_root, *made_at)
                         : epoch::clear_live_log(db, data_root);
  if (!cleared) return wrap(std::move(cleared), "clearing live log");
  if (auto stored = epoch::set(db, adopted); !stored) {
    return wrap(std::move(stored), "storing fleet epoch");
  }
  spdlog::warn("reconcile: adopted higher fleet epoch — live log cleared (re-genesis, §18.6) {} {} {}",
               utils::log::kv("from_counter", local->counter),
               utils::log::kv("to_counter", peer.counter),
               utils::log::kv("cleared_entries", *cleared));
  return EpochOutcome::kAdopted;
}

}  // namespace voruduv_studio::store::reconcile
