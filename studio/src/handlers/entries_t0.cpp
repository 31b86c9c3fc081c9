/*
 * Records the release of an entry's audio in the ledger, then in the row, then unlinks the file.
 * It works from the row the caller has already loaded and neither re-reads it nor checks whether
 * the audio is still present, so calling it twice appends two ledger lines. The first two steps
 * return their errors; trouble with the file is only logged.
 */
#include "handlers/entries_t0.h"

#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <string>

#include "fsroot.h"
#include "store/entries_update.h"
#include "store/ledger.h"

namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;

// unlink rather than remove: a stored path that names a directory must not take it with it.
Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(ErrorKind::kIo, errno_text(errno));
  return {};
}

}  // namespace

Step<void> release_t0_audio(db::Connection& db, const db::models::Entry& row,
                            const fs::path& entry_dir, const fs::path& data_root,
                            std::string_view device_id, std::string_view log_name) {
  auto event = store::ledger::with_tier(
      store::ledger::LedgerEvent::pellan(store::ledger::LedgerVerb::kReleased,
                                         std::string(device_id)),
      "t0_audio");
  if (auto appended = store::ledger::append(entry_dir, event); !appended) {
    return step_error(appended.error());
  }
  if (auto marked = store::entries::set_t0_released(db, row.id, event.id); !marked) {
    return step_error(marked.error());
  }
  // From here on the release is recorded, so a path that does not resolve ends in a warning and a
  // normal return.
  auto file = fsroot::audio_file(row.audio_path, data_root);
  if (!file) {
    spdlog::warn("{}: removing T0 file {}: {}", log_name, row.audio_path, file.error().message());
    return {};
  }
  if (auto removed = remove_file(*file); !removed) {
    spdlog::warn("{}: removing T0 file {}: {}", log_name, file->string(),
                 removed.error().message());
  }
  return {};
}

}  // namespace voruduv_studio::handlers::entries
