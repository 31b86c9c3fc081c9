#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "utils/error.h"

// What the studio learns of the owner's tagging: two small state files under overlays/ (tended
// lines with suppressions, and the hand-kept vocabulary with its prunings), and what is derived
// from them together with the entries' tag columns and ledgers.
//
// Nothing is cached: every call reads the files (and the database) again. Files are replaced
// atomically, so a reader sees a whole old or a whole new file. Every change of one file holds a
// process-wide lock for that file across its read, change and rewrite, so two concurrent changes
// never lose each other. Destinations are compared as exact bytes; times inside records as text.
namespace voruduv_studio::store::tag_learning {

namespace fs = std::filesystem;

// Suppressions and prunings last this long from the change that writes them.
inline constexpr int64_t kSuppressionSeconds = 2'592'000;
// Upper bound on the tended lines joined with "\n", checked by accept_proposal.
inline constexpr size_t kTendedCapBytes = 8192;

struct TendedLine {
  std::string destination;
  std::string line;
  std::string ratified_at;
};

// A destination held back until `until` (RFC 3339); live while that time is still ahead.
struct Suppression {
  std::string destination;
  std::string until;
};

// "tagging.tended.json".
struct TagLearningState {
  std::vector<TendedLine> tended;
  std::vector<Suppression> suppressed;
};

struct AdmittedMember {
  std::string destination;
  std::string ratified_at;
};

// "tagging.vocabulary.json".
struct VocabState {
  std::vector<AdmittedMember> admitted;
  std::vector<Suppression> pruned;
};

// Reads never fail: a missing or non-UTF-8 file is the empty record; one that does not parse is
// the empty record with a warning.
TagLearningState read_state(const fs::path& data_root);
VocabState read_vocab_state(const fs::path& data_root);

// Replace the whole file (pretty JSON, no trailing newline), creating overlays/ when missing.
Status write_state(const fs::path& data_root, const TagLearningState& state);
Status write_vocab_state(const fs::path& data_root, const VocabState& state);

// Makes `line` the destination's one tended line and lifts its suppression. Fails with
// "tended tier would exceed the 8192-byte cap" before writing when the joined lines would.
Status accept_proposal(const fs::path& data_root, std::string_view destination,
                       std::string_view line);
// Suppresses proposals for the destination for 30 days; its tended line stays.
Status deny_proposal(const fs::path& data_root, std::string_view destination);
// Removes the destination's tended line (if any) and suppresses it for 30 days.
Status delete_tended(const fs::path& data_root, std::string_view destination);
// Admits the destination to the vocabulary, lifting a pruning.
Status admit_destination(const fs::path& data_root, std::string_view destination);
// Drops the destination from the admitted list and prunes it for 30 days.
Status prune_destination(const fs::path& data_root, std::string_view destination);

// A destination the owner keeps dismissing, with a tended line ready for ratification.
struct TagProposal {
  std::string destination;
  uint64_t count = 0;
  std::string first_dismissed;
  std::string proposed_line;
};

struct VocabMember {
  std::string destination;
  uint64_t count = 0;  // acceptance events; 0 for a destination only admitted
  std::string last_used;
};

struct EntryRef {
  std::string entry_id;
  std::string stardate;
};

// A suggested destination outside the vocabulary, with the entries carrying it.
struct TagProposalNew {
  std::string destination;
  std::vector<EntryRef> entries;
  std::string first_suggested;
};

// The derivations look at the newest 10,000 entries that are not struck. A failed listing is
// their only error; anything unreadable (a ledger, a row's JSON, a state file) is skipped.
Result<std::vector<TagProposal>> detect_proposals(db::Connection& connection,
                                                  const fs::path& data_root, uint64_t min_count);
Result<std::vector<VocabMember>> derive_vocabulary(db::Connection& connection,
                                                   const fs::path& data_root);
Result<std::vector<TagProposalNew>> proposed_tags(db::Connection& connection,
                                                  const fs::path& data_root);

// True when no member is the destination and no live pruning holds it back.
bool vocabulary_new(const std::vector<VocabMember>& vocabulary, const fs::path& data_root,
                    std::string_view destination);

// The tended lines joined with "\n", empty when there are none.
std::string composed_tended_overlay(const fs::path& data_root);

// The "Existing tags" block: a header line and "- destination" per member, no final newline;
// empty for an empty vocabulary.
std::string render_vocabulary_overlay(const std::vector<VocabMember>& vocabulary);

}  // namespace voruduv_studio::store::tag_learning
