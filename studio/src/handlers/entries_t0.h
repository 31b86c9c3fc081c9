#pragma once

#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "db/models.h"
#include "handlers/entries_frame.h"

// Release of an entry's T0 audio, shared by the gestures that let the audio go.
namespace voruduv_studio::handlers::entries {

// Appends the "released" ledger line (tier "t0_audio") to `entry_dir`, marks `t0_audio` released
// with that line's id, and only then deletes the audio file, so a failure part-way never leaves
// the audio gone while the entry still claims it. A file that cannot be deleted (already missing,
// stored as "remote", or stored as a relative path that leaves the data root) is logged at
// warning level as "<log_name>: removing T0 file <path>: <error>" and the release still counts.
// Fails with the ledger's or the store's text.
Step<void> release_t0_audio(db::Connection& db, const db::models::Entry& row,
                            const std::filesystem::path& entry_dir,
                            const std::filesystem::path& data_root, std::string_view device_id,
                            std::string_view log_name);

}  // namespace voruduv_studio::handlers::entries
