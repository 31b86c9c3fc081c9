#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"

// The only code that reads or writes the `peers` table.
namespace voruduv_studio::store::peers {

// Every row whose status is "active", whole.
Result<std::vector<db::models::Peer>> list_active(db::Connection& db);

// Marks the row revoked, whatever its status; no row is not an error.
Status revoke_peer(db::Connection& db, std::string_view device_id);

// The active row of that device, or none.
Result<std::optional<db::models::Peer>> get_by_device_id(db::Connection& db,
                                                         std::string_view device_id);

// The row of that device in any status, or none.
Result<std::optional<db::models::Peer>> get_by_device_id_any_status(db::Connection& db,
                                                                    std::string_view device_id);

}  // namespace voruduv_studio::store::peers
