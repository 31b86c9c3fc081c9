#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/entries/entries.h"
#include "support/transcribed_entries.h"
#include "sync/sync_studio.h"

// A back catalogue of transcribed memos seeded straight into a studio, and how much of it another
// studio holds yet.
namespace voruduv_studio::testing {

// Audio of 1,500 to 2,000 random bytes, the same for the same n.
inline std::string small_audio(size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string out(1500 + n % 500, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Memos n in [first, first + count) of the catalogue, recorded and transcribed on `studio`; their
// audio cut to `audio_bytes` when that is smaller.
inline std::vector<std::string> seed_catalogue(SyncStudio& studio, size_t first, size_t count,
                                               size_t audio_bytes = SIZE_MAX) {
  std::vector<std::string> ids;
  auto scope = db::WriteScope::begin(studio.db());
  EXPECT_TRUE(scope.has_value());
  for (size_t n = first; n < first + count; ++n) {
    std::string id = utils::new_uuid_v4();
    auto seeded = seed_transcribed_entry(studio.db(), studio.root(), studio.id(), id,
                                         catalogue_stardate(n),
                                         small_audio(n).substr(0, audio_bytes));
    EXPECT_TRUE(seeded.has_value()) << seeded.error().message();
    ids.push_back(id);
  }
  EXPECT_TRUE(scope->commit().has_value());
  return ids;
}

// How many of `ids` lack their row, transcript or audio on `studio`.
inline size_t lacking(SyncStudio& studio, const std::vector<std::string>& ids) {
  size_t out = 0;
  for (const auto& id : ids) {
    auto row = store::entries::get_by_id(studio.db(), id);
    if (!row || !*row) {
      ++out;
      continue;
    }
    auto dir = store::reconcile::entry_dir_of(id, (*row)->stardate, studio.root());
    if (!dir || !std::filesystem::exists(*dir / "t1.txt") ||
        !std::filesystem::exists(*dir / "audio.ogg"))
      ++out;
  }
  return out;
}

}  // namespace voruduv_studio::testing
