#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "db/connection.h"
#include "utils/error.h"

namespace voruduv_studio::db {

struct PoolOptions {
  size_t size = 8;
  // How long a checkout, and the opening of the first connections, may wait.
  std::chrono::milliseconds checkout_wait = std::chrono::seconds(30);
  // Idle connections past either limit are closed and replaced when next checked out.
  std::chrono::seconds max_lifetime = std::chrono::seconds(1800);
  std::chrono::seconds idle_timeout = std::chrono::seconds(600);
};

class DbPool;

// One connection checked out of the pool, for one caller; it goes back to the pool when the lease
// is destroyed, whether or not the caller's step succeeded.
class Lease {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }
  Connection& connection() const { return *connection_; }

 private:
  friend class DbPool;
  struct Shared;
  Lease(std::shared_ptr<Shared> shared, std::unique_ptr<Connection> connection,
        std::chrono::steady_clock::time_point opened_at)
      : shared_(std::move(shared)), connection_(std::move(connection)), opened_at_(opened_at) {}

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Connection> connection_;
  std::chrono::steady_clock::time_point opened_at_;
};

// A shared handle to a fixed-size pool of connections on one database file. Copies share the
// pool; any thread may check out. The pool lives as long as its last handle or lease.
class DbPool {
 public:
  // Opens all connections (each with foreign keys on and a 5000 ms busy timeout), retrying failed
  // opens until the checkout wait runs out.
  static Result<DbPool> create(const std::string& path, const PoolOptions& options = {});

  // Waits up to the checkout wait for an idle connection. On timeout the message is "timed out
  // waiting for connection", followed by ": " and the last connection-open error if there was one.
  Result<Lease> checkout() const;

  const std::string& path() const;

 private:
  explicit DbPool(std::shared_ptr<Lease::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Lease::Shared> shared_;
};

// Opens the studio database: builds the pool, sets WAL mode, then applies pending migrations.
Result<DbPool> open(const std::string& path, const PoolOptions& options = {});

}  // namespace voruduv_studio::db
