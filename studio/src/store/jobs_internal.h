#pragma once

#include "store/jobs.h"

namespace voruduv_studio::store::jobs::internal {

// counts_by_status as of a given instant, so the day boundary can be tested.
Result<StatusCounts> counts_by_status_at(Connection& db, utils::time::Instant now);

}  // namespace voruduv_studio::store::jobs::internal
