#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "store/ledger.h"
#include "store/reconcile/messages.h"
#include "utils/error.h"
#include "utils/json.h"

// What a replica does with the files it fetched from a peer's content plane: which remote
// entries still lack content, writing the files, marking tiers present, rebuilding the
// projections the sidecars feed, pinning hand-corrected bodies, and assembling the audio from
// checked ranges across passes. Every fetched file is written through a temporary sibling, so a
// crash never leaves a short file that a later pass would take as present.
namespace voruduv_studio::store::content {

namespace fs = std::filesystem;
using utils::json::Json;

// A remote entry that lacks a tier, a sidecar projection or its action items.
struct Candidate {
  std::string id;
  std::string stardate;
  Json tiers;  // null when the column does not read as JSON
};

// A remote entry that is not struck, for the audio backfill.
struct AudioCandidate {
  std::string id;
  std::string stardate;
};

// (tier key, file, pass name) of the text tiers a peer serves.
struct TierRow {
  std::string_view key;
  std::string_view file;
  std::string_view pass;
};
inline constexpr TierRow kContentTable[] = {
    {"t1_transcript", "t1.txt", "t1"},
    {"t2_punctuated", "t2.md", "t2"},
    {"t3_structured", "t3.md", "t3"},
};
inline constexpr std::string_view kSidecars[] = {"t4.json", "pass.action_items.json"};
// The word timings the reading view lights words by: copied as they are, with no tier or
// projection of their own. A peer that lacks them (an older build) is no error.
inline constexpr std::string_view kWordTimings = "t1.timestamps.json";
// (pin value, file) of the hand-corrected bodies, in the order that decides the pin.
inline constexpr std::pair<std::string_view, std::string_view> kHandFiles[] = {
    {"t1_pellan", "t1-pellan.md"},
    {"t2_pellan", "t2-pellan.md"},
    {"t3_pellan", "t3-pellan.md"},
};
inline constexpr std::string_view kAudioNames[] = {"audio.m4a", "audio.ogg", "audio.mp4",
                                                    "audio.mp3", "audio.wav"};

// The names among the content table, sidecars, word timings, hand files and audio names that the
// entry directory holds, in that order.
std::vector<std::string> present_files(const fs::path& entry_dir);

// The sizes of the audio files the entry directory holds.
reconcile::AudioSizes audio_sizes(const fs::path& entry_dir);

// What a peer said it holds: the files of each entry it listed, and the sizes of their audio
// when it states them (an older build does not).
struct PeerFiles {
  reconcile::FileListing files;
  reconcile::FileSizes sizes;
  // The peer states sizes, so it is of a build whose listing names word timings wherever it holds
  // them; an older build's listing never does.
  bool names_word_timings = false;

  // The size the peer stated for one of its files.
  std::optional<uint64_t> size_of(const std::string& id, const std::string& name) const;
};

// The files held for each of `ids` (at most `limit` of them) and the sizes of their audio; ids
// this studio lacks are left out. A stop requested through `stop` ends it (and work_list) early
// as "cancelled".
Result<PeerFiles> list_files(db::Connection& db, const fs::path& data_root,
                             const std::vector<std::string>& ids, size_t limit,
                             std::stop_token stop = {});

// One entry the content pass has work for: files to fetch from the peer, or local state to mend
// (a file already here but not marked, a projection or a body pin that does not match).
struct Work {
  Candidate entry;
  std::vector<std::string> fetch;  // text files first, then audio names to try in order
  // The audio held here may be a copy an earlier build cut short: worth the peer's listing.
  bool check_audio = false;
  size_t ledger_lines = 0;  // of the entry's ledger when the work was listed
};

// The entries, newest first, that lack a file some studio made (the ledger says so, or the peer
// listed it), or hold a hand correction older than the latest one, or need mending. With a
// listing, an entry the peer listed fetches only what the peer holds, and an entry it did not
// list fetches nothing; without one (a peer that does not list), what the ledger says was made.
// Audio is wanted only when `audio` is set, for remote entries that have none here or hold a copy
// whose size differs from the one the peer states.
Result<std::vector<Work>> work_list(db::Connection& db, const fs::path& data_root, bool audio,
                                    const PeerFiles* listing, std::stop_token stop = {});

// Whether the tiers document marks the tier present (an object whose "present" is true).
bool tier_present(const Json& tiers, std::string_view key);

// Remote, not struck, and lacking one of the four tiers or its action items; by stardate.
Result<std::vector<Candidate>> fetch_candidates(db::Connection& db);
// Remote and not struck; by stardate.
Result<std::vector<AudioCandidate>> heavy_fetch_candidates(db::Connection& db);

// The bytes fetched this pass for (entry id, file name), or none.
using Lookup = std::function<std::optional<std::string>(std::string_view, std::string_view)>;

// One entry that changed, with the passes it gained in the order they were written.
struct Materialized {
  std::string id;
  std::vector<std::string> passes;
};

// Writes what was fetched for each candidate and rebuilds its projections. An entry that fails
// is logged and skipped; the others go on. Only a database failure outside one entry fails the
// call.
Result<std::vector<Materialized>> materialize_from_peer(db::Connection& db,
                                                        const fs::path& data_root,
                                                        const std::vector<Candidate>& candidates,
                                                        const Lookup& lookup);

// As materialize_from_peer for one candidate; none when nothing changed.
Result<std::optional<Materialized>> materialize_one(db::Connection& db, const fs::path& data_root,
                                                    const Candidate& candidate,
                                                    const Lookup& lookup);

// Marks the content-table tiers whose files are already in the directory; whether any changed.
bool adopt_present_files(const fs::path& entry_dir, Json& tiers);
// Whether the projection a sidecar feeds is missing from the row (no row: true).
Result<bool> console_projection_missing(db::Connection& db, std::string_view id,
                                        std::string_view file);
// Writes the projection of "t4.json" (`tag_json`, and `t4_tagged` in `tiers` when the text reads
// as JSON) or of "pass.action_items.json" (`enrichments_json`, every item proposed again).
Status rebuild_console_projection(db::Connection& db, std::string_view id, Json& tiers,
                                  std::string_view file, std::string_view bytes);

// How much of an audio file a partial download holds, and the total its first range reported.
struct PartState {
  uint64_t have = 0;
  std::optional<uint64_t> total;
};
PartState part_state(const fs::path& entry_dir, std::string_view audio_name);
// Removes the partial file of an audio name and its size file.
void discard_part(const fs::path& entry_dir, std::string_view audio_name);

// One range of audio: the offset it starts at, its bytes, and the file's total size when known
// (stated by the peer, or the stream ended cleanly).
struct AudioChunk {
  uint64_t start = 0;
  std::string bytes;
  std::optional<uint64_t> total;
};

// What a chunk did to the partial file.
enum class ChunkOutcome { kPartial, kComplete, kRestarted };

// Adds a chunk to the partial file "<name>.part" (its total kept in "<name>.part.size"). A chunk
// whose total differs from the stored one, or a partial file grown past the total, starts the
// download over; a chunk that does not start where the partial file ends is refused. Only a
// file that holds a known total is whole: it is renamed to the audio name (replacing a copy cut
// short) and the row flipped to local audio.
Result<ChunkOutcome> store_audio_chunk(db::Connection& db, const fs::path& data_root,
                                       const AudioCandidate& entry, std::string_view audio_name,
                                       const AudioChunk& chunk);

// Points the row at a local audio file (relative to the data root when under it) and marks T0
// present. True only when that changed the row.
Result<bool> flip_t0_local(db::Connection& db, std::string_view id, const fs::path& data_root,
                           const fs::path& audio);

}  // namespace voruduv_studio::store::content
