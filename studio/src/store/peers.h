#pragma once

#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"

// The only code that reads or writes the `peers` table.
namespace voruduv_studio::store::peers {

// Every row whose status is "active", whole.
Result<std::vector<db::models::Peer>> list_active(db::Connection& db);

}  // namespace voruduv_studio::store::peers
