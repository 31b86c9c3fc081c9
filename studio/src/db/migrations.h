#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "utils/error.h"

namespace voruduv_studio::db {

// One schema step carried by the program. `down` is kept for a manual rollback; nothing runs it.
struct Migration {
  std::string_view name;  // "2026-05-26-000001_initial"
  const char* up;
  const char* down;
};

// The 23 migrations in order.
std::span<const Migration> embedded_migrations();

// "2026-05-26-000001_initial" -> "20260526000001": the name up to its first underscore, without
// hyphens. Fixed width, so text order is chronological order.
std::string migration_version(std::string_view name);

// Creates the bookkeeping table when missing, then applies every migration of `migrations` whose
// version is not recorded, by ascending version, each in its own transaction together with its
// bookkeeping row. Stops at the first failure; earlier migrations stay applied.
Status run_pending(Connection& connection, std::span<const Migration> migrations);

}  // namespace voruduv_studio::db
