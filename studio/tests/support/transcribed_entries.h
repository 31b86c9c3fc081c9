#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/models.h"
#include "store/entries/state.h"
#include "store/ledger.h"
#include "store/reconcile/reconcile.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/uuid.h"

// Entries as a studio holds them once a phone's memo has been uploaded and transcribed with the
// language model off: the row with T0 and T1 present and the audio in the entry directory,
// "audio.ogg", "t1.txt", and a ledger holding the transcription's "t1_done". Written straight
// into the database and the data root, many at a time, for the sync soak test and benchmark.
namespace voruduv_studio::testing {

// The stardate of the n-th memo of a back catalogue: one every eight hours from 2024-01-01.
inline std::string catalogue_stardate(size_t n) {
  using namespace std::chrono;
  sys_seconds at = sys_days(year(2024) / January / 1) + hours(8) * static_cast<int64_t>(n);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", at);
}

// Writes `bytes` to `path` as it is, with no sync: seeding speed matters more than durability.
inline Status write_plain(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(ErrorKind::kIo, "writing " + path.string());
  return {};
}

// One transcribed memo; `studio_id` is the studio that transcribed it (its ledger device id).
// Call inside a transaction when seeding many.
inline Status seed_transcribed_entry(db::Connection& db, const std::filesystem::path& data_root,
                                     const std::string& studio_id, const std::string& id,
                                     const std::string& stardate, std::string_view audio) {
  auto dir = store::reconcile::entry_dir_of(id, stardate, data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(ErrorKind::kIo, "creating " + dir->string());
  if (auto ok = write_plain(*dir / "audio.ogg", audio); !ok) return ok;
  if (auto ok = write_plain(*dir / "t1.txt", "the words of memo " + id + "\n"); !ok) return ok;
  store::ledger::LedgerEvent event;
  event.id = utils::new_uuid_v4();
  event.ts = stardate;
  event.actor = "studio";
  event.device_id = studio_id;
  event.verb = "t1_done";
  event.tier = "t1_transcript";
  if (auto ok = write_plain(*dir / "ledger.jsonl",
                            utils::json::dump(store::ledger::to_json(event)) + "\n");
      !ok) {
    return ok;
  }
  utils::json::Json tiers = store::entries::initial_tiers(store::entries::AudioHeld::kYes);
  tiers["t1_transcript"] = store::entries::t1_member({});
  db::models::NewEntry entry;
  entry.id = id;
  entry.stardate = stardate;
  entry.duration_s = 4.0;
  entry.mode = "thoughts";
  entry.device_id = "phone-1";
  entry.client_uuid = utils::new_uuid_v4();
  entry.audio_path = std::filesystem::relative(*dir / "audio.ogg", data_root).string();
  entry.schema_version = 1;
  entry.tiers_json = store::entries::to_column(tiers);
  entry.upload_status = "uploaded";
  entry.created_at = entry.updated_at = stardate;
  return db::models::insert_entry(db, entry);
}

}  // namespace voruduv_studio::testing
