#pragma once

#include <filesystem>
#include <string_view>

#include "db/connection.h"
#include "handlers/entries/frame.h"

// Release of an entry's T0 audio, the one path of every gesture that lets the audio go.
namespace voruduv_studio::handlers::entries {

// Releases the audio unless it is already released; true when it was released now. Under one
// BEGIN IMMEDIATE transaction it re-reads the row, tests `t0_audio.present`, appends the
// "released" ledger line (tier "t0_audio") to `entry_dir` and marks `t0_audio` released with
// that line's id, so two releases of one entry at once write one line. Only after the commit is
// the audio file deleted, so a failure part-way never leaves the audio gone while the entry
// still claims it. A file that cannot be deleted (already missing, stored as "remote", or a
// relative path that leaves the data root) is logged at warning level as
// "<log_name>: removing T0 file <path>: <error>" and the release still counts. Fails with the
// ledger's or the store's text ("entry not found" when the row is gone).
Step<bool> release_t0_audio(db::Connection& db, std::string_view id,
                            const std::filesystem::path& entry_dir,
                            const std::filesystem::path& data_root, std::string_view device_id,
                            std::string_view log_name);

}  // namespace voruduv_studio::handlers::entries
