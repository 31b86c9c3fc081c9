#pragma once

#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "utils/error.h"

// The owner's deletion of an entry: its content goes, its scar stays. The `entries` row, its
// tombstone in `struck_entries` and the entry's "ledger.jsonl" remain, so this studio and its
// peers can tell a deleted entry from one never seen.
namespace voruduv_studio::store::strike {

// Writes the tombstone, drops the full-text row and the tag rows, clears star and watch, then
// empties the entry directory of everything but "ledger.jsonl" and removes the entry markdown.
// Database failures and an id or stardate that does not parse fail the strike (the steps before
// it stay done); file-system failures are logged at warn level and never fail it. Children are
// removed by what they are themselves: a symbolic link is removed as a link and never followed. A
// repeated strike finishes what an interrupted one left undone.
Status destroy_content_keep_scar(db::Connection& db, const std::filesystem::path& data_root,
                                 std::string_view id, std::string_view stardate);

// The database half of the above, on the caller's transaction when it has one.
Status forget_content_rows(db::Connection& db, std::string_view id);
// The file half of the above: what a strike whose rows have committed removes.
Status remove_content_files(const std::filesystem::path& data_root, std::string_view id,
                            std::string_view stardate);

}  // namespace voruduv_studio::store::strike
