#pragma once

#include <functional>
#include <string_view>

#include "db/connection.h"
#include "utils/error.h"
#include "utils/json.h"

namespace voruduv_studio::store::entries {

enum class JsonColumn { kTiers, kEnrichments };

// Re-reads the entry's column inside one BEGIN IMMEDIATE transaction, lets `change` edit the
// parsed value (text that does not parse, or NULL, reads as an empty object) and writes it back
// with `updated_at`. A writer that read the row long before (a pass that waited minutes on a
// model) thus changes only what `change` touches and keeps everyone else's edits since.
// Fails with "entry {id} not found" when no row has the id. Joins a transaction the caller
// already opened on this connection instead of opening its own.
Status modify_json_column(db::Connection& db, std::string_view id, JsonColumn column,
                          const std::function<void(utils::json::Json&)>& change);

}  // namespace voruduv_studio::store::entries
