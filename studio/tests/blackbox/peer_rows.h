#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "blackbox/studio_process.h"
#include "db/pool.h"
#include "support/test_db.h"
#include "utils/time.h"

namespace voruduv_studio::testing {

// Moves a time column of the peer row holding `token` into the past, behind the studio's back,
// as time passing would.
inline void age_row(const StudioProcess& studio, const std::string& column,
                    const std::string& token, int seconds_ago) {
  auto pool = db::open((studio.data_root() / "voruduv.db").string());
  ASSERT_TRUE(pool.has_value());
  auto lease = pool->checkout();
  ASSERT_TRUE(lease.has_value());
  utils::time::Instant then = utils::time::now();
  then.seconds -= std::chrono::seconds(seconds_ago);
  exec_sql(lease->connection(), "UPDATE peers SET " + column + " = ? WHERE pending_token = ?",
           utils::time::format_rfc3339(then), token);
}

}  // namespace voruduv_studio::testing
