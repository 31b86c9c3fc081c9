#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"
#include "utils/uuid.h"

// Every path under the data root is built here. Ids arrive as parsed UUIDs and file names as
// fixed literals, so no outside text can steer a path. The operations keep no state, hold no
// lock and do blocking I/O on the caller's thread.
namespace voruduv_studio::fsroot {

namespace fs = std::filesystem;

// The files an entry directory holds besides its audio and its ledger.
enum class TierFile {
  kT1Text,        // "t1.txt"
  kT1Timestamps,  // "t1.timestamps.json"
  kT1Speakers,    // "t1.speakers.json"
  kT2,            // "t2.md"
  kT3,            // "t3.md"
  kT4,            // "t4.json"
  kActionItems,   // "pass.action_items.json"
  kT1Pellan,      // "t1-pellan.md"
  kT2Pellan,      // "t2-pellan.md"
  kT3Pellan,      // "t3-pellan.md"
};
std::string_view file_name(TierFile file);

// The three text tiers: the machine file, the pin value of a hand-corrected body and its file, in
// T1, T2, T3 order.
struct TextTier {
  std::string_view key;
  TierFile file;
  std::string_view pin;
  TierFile hand;
};
inline constexpr std::array<TextTier, 3> kTextTiers = {{
    {"t1_transcript", TierFile::kT1Text, "t1_pellan", TierFile::kT1Pellan},
    {"t2_punctuated", TierFile::kT2, "t2_pellan", TierFile::kT2Pellan},
    {"t3_structured", TierFile::kT3, "t3_pellan", TierFile::kT3Pellan},
}};
// The text tier of that key, or none.
const TextTier* text_tier(std::string_view key);

// A tier's body in the entry directory: the hand-corrected file when the entry is pinned to it
// and it reads as UTF-8, else the machine file; nothing when neither reads.
std::optional<std::string> read_tier_body(const fs::path& entry_dir, const TextTier& tier,
                                          const std::optional<std::string>& body_tier_pin);

// An entry's id and stardate, parsed from a row's texts; a malformed id or stardate fails.
struct EntryKey {
  utils::Uuid id;
  utils::time::Instant time;
  static Result<EntryKey> parse(std::string_view id, std::string_view stardate);
};

// entries/<Y>/<MM>/<DD> under the data root, by the UTC date of `time`; the year without leading
// zeros.
fs::path day_dir(utils::time::Instant time, const fs::path& data_root);
// entries/<Y>/<MM>/<DD>/<id>, by the UTC date of `time`; the year without leading zeros.
fs::path entry_dir(const utils::Uuid& id, utils::time::Instant time, const fs::path& data_root);
inline fs::path entry_dir(const EntryKey& key, const fs::path& data_root) {
  return entry_dir(key.id, key.time, data_root);
}
// Creates the entry directory (and its parents) when missing and returns it.
Result<fs::path> create_entry_dir(const EntryKey& key, const fs::path& data_root);
// entries/<Y>/<MM>/<DD>/<id>.md, beside the entry directory.
fs::path entry_markdown_path(const utils::Uuid& id, utils::time::Instant time,
                             const fs::path& data_root);

// The local file of an entry's stored `audio_path`: an absolute path as it stands, a relative one
// under the data root. Fails for "remote" audio, an empty path and a relative path with a ".."
// component, so a stored text never names a file outside the data root.
Result<fs::path> audio_file(std::string_view audio_path, const fs::path& data_root);

// Creates staging/<client_uuid> (an existing one is fine) and returns it.
Result<fs::path> stage_entry(const fs::path& data_root, const utils::Uuid& client_uuid);

// Creates the entry directory and writes the file atomically (hidden temporary sibling, fsync,
// rename), so a crash or a full disk keeps the previous text. Returns the file's path.
Result<fs::path> write_tier_file(const utils::Uuid& id, utils::time::Instant time,
                                 const fs::path& data_root, TierFile file,
                                 std::string_view content);

// Moves a staged file into the entry directory under its own name, replacing a file there.
// Across filesystems it copies, fsyncs the copy and only then deletes the source, so a crash
// leaves the file in at least one place.
Result<fs::path> promote_to_entries(const fs::path& staged, const utils::Uuid& id,
                                    utils::time::Instant time, const fs::path& data_root);

// Reads <id>.md as UTF-8 text; a missing file is an error.
Result<std::string> read_entry_markdown(const utils::Uuid& id, utils::time::Instant time,
                                        const fs::path& data_root);

// Creates the day directory and writes <id>.md atomically. Returns the file's path.
Result<fs::path> write_entry_markdown(const utils::Uuid& id, utils::time::Instant time,
                                      const fs::path& data_root, std::string_view content);

// Flushes a file's data and metadata to stable storage.
Status fsync_path(const fs::path& path);

}  // namespace voruduv_studio::fsroot
