#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "config/config.h"
#include "db/pool.h"
#include "entry_notifier.h"
#include "reconcile_sync/pass.h"

namespace voruduv_studio::reconcile_sync {

// Lists the active peers that have a base URL and an outbound token and runs a pass against each.
void run_cycle(const config::Config& config, const std::string& studio_id,
               const entry_notifier::EntryNotifier& notifier, const db::DbPool& pool,
               std::stop_token stop, PeerMemory* memory = nullptr);

// kInterval, or the whole seconds from 1 to 86400 that the environment variable
// VORUDUV_SYNC_INTERVAL_S holds (for benchmarks and tests that cannot wait a minute a pass); any
// other value is ignored.
inline constexpr const char* kIntervalEnv = "VORUDUV_SYNC_INTERVAL_S";
std::chrono::milliseconds interval_from_environment();

// Hands the memory freed during a cycle back to the system (glibc's malloc_trim); nothing
// elsewhere.
void release_free_memory();

// Sleeps an interval, runs a cycle, and again, until a stop is requested.
void run_loop(std::stop_token stop, config::Config config, std::string studio_id,
              entry_notifier::EntryNotifier notifier, db::DbPool pool,
              std::chrono::milliseconds interval = kInterval);

}  // namespace voruduv_studio::reconcile_sync
