/*
 * Waits an interval, syncs with the active peers one after another on the calling thread, and
 * repeats until stopped. run_loop owns the PeerMemory and lends it to each run_cycle, which reads
 * the peer list, builds a PassContext for each usable peer and hands it to sync_one_peer. A failed
 * listing or pass is logged and dropped, so the next cycle serves as the retry.
 */
#include "reconcile_sync/loop.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <spdlog/spdlog.h>

#include "store/peers.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::reconcile_sync {

using utils::log::kv;

void run_cycle(const config::Config& config, const std::string& studio_id,
               const entry_notifier::EntryNotifier& notifier, const db::DbPool& pool,
               std::stop_token stop, PeerMemory* memory) {
  std::vector<db::models::Peer> peers;
  {
    // The lease ends with this block; the passes below check out connections of their own from the
    // same pool.
    auto lease = pool.checkout();
    if (!lease) {
      spdlog::warn("reconcile_sync: db pool error {}", kv("error", lease.error().message()));
      return;
    }
    auto listed = store::peers::list_active(lease->connection());
    if (!listed) {
      spdlog::warn("reconcile_sync: failed to list peers {}",
                   kv("error", listed.error().message()));
      return;
    }
    peers = std::move(*listed);
  }
  for (const auto& peer : peers) {
    if (stop.stop_requested()) return;
    if (!peer.peer_base_url || peer.peer_base_url->empty() || !peer.outbound_token ||
        peer.outbound_token->empty()) {
      continue;
    }
    std::string base = *peer.peer_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    PassContext ctx{studio_id, peer.device_id, base, *peer.outbound_token, config, pool, notifier,
                    stop};
    ctx.memory = memory;
    Status done;
    // An exception from one peer becomes an ordinary failed Status, so the peers after it still
    // get their pass.
    try {
      done = sync_one_peer(ctx);
    } catch (const std::exception& e) {
      done = fail(ErrorKind::kInternal, e.what());
    }
    if (!done) {
      spdlog::warn("reconcile_sync: exchange failed {} {}", kv("peer", peer.device_id),
                   kv("error", done.error().message()));
    }
  }
}

void release_free_memory() {
#ifdef __GLIBC__
  // A pass reads every ledger on threads of its own and on the server's, and glibc keeps what
  // they freed in one arena per thread; without this the studio's resident memory grows pass
  // after pass while idle.
  malloc_trim(0);
#endif
}

std::chrono::milliseconds interval_from_environment() {
  const char* text = std::getenv(kIntervalEnv);
  if (text == nullptr) return kInterval;
  // " 90 " gives 90 s, returned as 90000 ms; 0, 86401 and text that does not parse fall back to
  // kInterval.
  auto seconds = utils::text::parse_u64(utils::text::trim(text));
  if (!seconds || *seconds < 1 || *seconds > 86400) return kInterval;
  return std::chrono::seconds(*seconds);
}

void run_loop(std::stop_token stop, config::Config config, std::string studio_id,
              entry_notifier::EntryNotifier notifier, db::DbPool pool,
              std::chrono::milliseconds interval) {
  spdlog::info("reconcile_sync: initiator loop starting (interval={}s)",
               std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  std::mutex mutex;
  std::condition_variable_any wake;
  PeerMemory memory;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so a spurious wakeup does not shorten the wait, and
      // wait_for returns false for a stop as well as for an elapsed interval; stop_requested tells
      // the two apart. The mutex guards no data, it only gives the condition variable a lock to
      // wait on.
      if (wake.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    run_cycle(config, studio_id, notifier, pool, stop, &memory);
    release_free_memory();
  }
}

}  // namespace voruduv_studio::reconcile_sync
