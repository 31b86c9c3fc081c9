/*
 * Keeps up to a set number of SQLite connections to one file and lends each to one caller at a
 * time. create fills the idle list, checkout takes from it, and a lease's destructor puts the
 * connection back and wakes one waiter. Handles and leases point to one shared state, whose mutex
 * guards the idle list, the open count and the last error. checkout opens and tests connections
 * with that mutex released, so a slow open does not hold up other threads.
 */
#include "db/pool.h"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/migrations.h"
#include "utils/log.h"

namespace voruduv_studio::db {
namespace {

using Clock = std::chrono::steady_clock;
using utils::log::kv;

// Pause between attempts to open a connection that failed to open.
constexpr auto kOpenRetry = std::chrono::milliseconds(100);

}  // namespace

struct Lease::Shared {
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
  };

  Shared(std::string db_path, PoolOptions pool_options)
      : path(std::move(db_path)), options(pool_options) {}

  // Opens one connection, remembering and logging its failure.
  Result<std::unique_ptr<Connection>> open_one() {
    // Call this without the mutex held: the failure branch locks it, and std::mutex is not
    // recursive.
    auto opened = Connection::open(path);
    if (!opened) {
      spdlog::error("database connection failed {}", kv("error", opened.error().message()));
      std::lock_guard lock(mutex);
      last_error = opened.error().message();
    }
    return opened;
  }

  // True when an idle connection is past its limits or fails a trivial query.
  bool stale(const Idle& candidate, Clock::time_point now) {
    if (now - candidate.opened_at > options.max_lifetime) return true;
    if (now - candidate.idle_since > options.idle_timeout) return true;
    return !candidate.connection->execute_script("SELECT 1");
  }


  const std::string path;
  const PoolOptions options;

  // Guarded by mutex:
  std::mutex mutex;
  std::condition_variable returned;
  std::vector<Idle> idle;
  size_t open_count = 0;  // idle plus leased
  std::optional<std::string> last_error;
};

Lease::~Lease() {
  if (!shared_ || !connection_) return;
  {
    std::lock_guard lock(shared_->mutex);
    // opened_at_ goes back unchanged, so max_lifetime counts from the opening however often the
    // connection is lent; only the idle time starts again.
    shared_->idle.push_back({std::move(connection_), opened_at_, Clock::now()});
  }
  shared_->returned.notify_one();
}

Result<DbPool> DbPool::create(const std::string& path, const PoolOptions& options) {
  auto shared = std::make_shared<Lease::Shared>(path, options);
  const auto deadline = Clock::now() + options.checkout_wait;
  while (shared->idle.size() < options.size) {
    auto opened = shared->open_one();
    if (opened) {
      auto now = Clock::now();
      std::lock_guard lock(shared->mutex);
      shared->idle.push_back({std::move(*opened), now, now});
      ++shared->open_count;
      continue;
    }
    // Gives up when the next attempt would start at or past the deadline: with a 30 s wait, a
    // failure at 29.95 s returns at once.
    if (Clock::now() + kOpenRetry >= deadline) {
      std::string text = "timed out waiting for connection";
      std::lock_guard lock(shared->mutex);
      if (shared->last_error) text += ": " + *shared->last_error;
      return fail(ErrorKind::kDatabase, std::move(text));
    }
    std::this_thread::sleep_for(kOpenRetry);
  }
  return DbPool(std::move(shared));
}

Result<Lease> DbPool::checkout() const {
  Lease::Shared& pool = *shared_;
  const auto deadline = Clock::now() + pool.options.checkout_wait;
  std::unique_lock lock(pool.mutex);
  while (true) {
    if (!pool.idle.empty()) {
      // The last connection returned is the first reused, so under light load the surplus ones
      // stay at the front and age.
      Lease::Shared::Idle taken = std::move(pool.idle.back());
      pool.idle.pop_back();
      lock.unlock();
      if (!pool.stale(taken, Clock::now())) {
        return Lease(shared_, std::move(taken.connection), taken.opened_at);
      }
      // The old connection is closed before its replacement opens, and the replacement takes over
      // its slot, so open_count changes only when the open fails.
      taken.connection.reset();
      auto opened = pool.open_one();
      if (opened) return Lease(shared_, std::move(*opened), Clock::now());
      lock.lock();
      --pool.open_count;
      continue;
    }
    if (pool.open_count < pool.options.size) {
      // A connection closed earlier: open its replacement, but not faster than the retry pause.
      ++pool.open_count;
      // The slot is counted before the lock is released: with size 8 and open_count 7, this thread
      // has made it 8, so a second thread waits instead of opening a ninth.
      lock.unlock();
      auto opened = pool.open_one();
      if (opened) return Lease(shared_, std::move(*opened), Clock::now());
      lock.lock();
      --pool.open_count;
      if (pool.returned.wait_until(lock, std::min(deadline, Clock::now() + kOpenRetry)) ==
              std::cv_status::timeout &&
          Clock::now() >= deadline) {
        break;
      }
      continue;
    }
    // A connection returned just as the wait timed out is still taken on the next round.
    if (pool.returned.wait_until(lock, deadline) == std::cv_status::timeout &&
        pool.idle.empty()) {
      break;
    }
  }
  std::string text = "timed out waiting for connection";
  // Both ways out of the loop hold the mutex again, so last_error can be read here.
  if (pool.last_error) text += ": " + *pool.last_error;
  return fail(ErrorKind::kDatabase, std::move(text));
}

const std::string& DbPool::path() const { return shared_->path; }

Result<DbPool> open(const std::string& path, const PoolOptions& options) {
  auto pool = DbPool::create(path, options);
  if (!pool) return wrap(std::move(pool), "failed to build database pool");
  auto lease = pool->checkout();
  if (!lease) return wrap(std::move(lease), "failed to get connection from pool");
  // WAL first: migration 1 repeats the pragma inside its transaction, which SQLite accepts only
  // when the file is already in WAL mode.
  for (const char* pragma :
       {"PRAGMA journal_mode = WAL;", "PRAGMA foreign_keys = ON;", "PRAGMA busy_timeout = 5000;"}) {
    if (auto set = (*lease)->execute_script(pragma); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  if (auto migrated = run_pending(**lease, embedded_migrations()); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  // The lease keeps its own pointer to the shared state, so after this move its destructor still
  // returns the connection to the pool the caller receives.
  return std::move(*pool);
}

}  // namespace voruduv_studio::db
