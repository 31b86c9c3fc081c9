/*
 * Lets an entry's stored audio go in two stages: a database transaction re-reads the row, writes
 * the ledger line and marks the row, and after the commit the file itself is unlinked. Failures in
 * the first stage go back to the caller as errors; failures in the second are logged and the
 * release stands. Deletion is held to paths that resolve to somewhere below the data root.
 */
#include "handlers/entries/t0.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "fsroot.h"
#include "handlers/entries/projection.h"
#include "store/entries/update.h"
#include "store/ledger.h"

namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;

// unlink rather than remove: a stored path that names a directory must not take it with it.
Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(ErrorKind::kIo, errno_text(errno));
  return {};
}

void remove_audio(std::string_view audio_path, const fs::path& data_root,
                  std::string_view log_name) {
  auto file = fsroot::audio_file(audio_path, data_root);
  if (!file) {
    spdlog::warn("{}: removing T0 file {}: {}", log_name, audio_path, file.error().message());
    return;
  }
  // A stored absolute path may name any file; only the studio's own are ever deleted.
  std::error_code ec;
  // Both paths are resolved through symbolic links and ".." first, so the comparison sees where
  // the file really lies and not how its path was spelled.
  const fs::path real = fs::weakly_canonical(*file, ec);
  const fs::path root = fs::weakly_canonical(data_root, ec);
  // The comparison goes by path component, not by character: with root /data, the file
  // /data2/a.wav differs at the second component and is refused.
  auto [in_root, in_file] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (ec || in_root != root.end() || in_file == real.end()) {
    spdlog::warn("{}: refusing to remove T0 file outside the data root {}", log_name,
                 file->string());
    return;
  }
  if (auto removed = remove_file(*file); !removed) {
    spdlog::warn("{}: removing T0 file {}: {}", log_name, file->string(),
                 removed.error().message());
  }
}

}  // namespace

Step<bool> release_t0_audio(db::Connection& db, std::string_view id, const fs::path& entry_dir,
                            const fs::path& data_root, std::string_view device_id,
                            std::string_view log_name) {
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return step_error(transaction.error());
  auto row = load_entry(db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!t0_present(parse_column(row->tiers_json))) return false;

  auto event =
      store::ledger::with_tier(store::ledger::LedgerEvent::pellan(
                                   store::ledger::LedgerVerb::kReleased, std::string(device_id)),
                               "t0_audio");
  if (auto appended = store::ledger::append(entry_dir, event); !appended) {
    return step_error(appended.error());
  }
  if (auto marked = store::entries::set_t0_released(db, id, event.id); !marked) {
    return step_error(marked.error());
  }
  if (auto committed = transaction->commit(); !committed) return step_error(committed.error());
  // The path comes from the row read inside the transaction, and no error is passed up, because by
  // now the release is committed.
  remove_audio(row->audio_path, data_root, log_name);
  return true;
}

}  // namespace voruduv_studio::handlers::entries
