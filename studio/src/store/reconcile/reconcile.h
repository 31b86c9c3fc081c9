#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "store/epoch.h"
#include "store/reconcile/messages.h"
#include "utils/error.h"
#include "utils/time.h"

// Both sides of a peer exchange: which ledger events this studio holds, what a peer lacks, the
// fleet-epoch gate, and the merge of what a peer sent. Ledger files are the source of truth and
// are read afresh on every call; the database is read once per call, on the caller's connection.
namespace voruduv_studio::store::reconcile {

namespace fs = std::filesystem;

// The directory of an entry, by the UTC date of its stardate. Fails for an id that is not a UUID,
// a stardate that is not RFC 3339 and a UTC year outside -9999..9999.
Result<fs::path> entry_dir_of(std::string_view id, std::string_view stardate,
                              const fs::path& data_root);

// Entries fall into this many buckets by their id. Two studios compare a digest per bucket, so an
// exchange between studios that mostly agree names only the ids of the buckets that differ.
inline constexpr uint32_t kSummaryBuckets = 1024;
uint32_t bucket_of(std::string_view entry_id);

// The buckets a call covers, indexed by bucket; none means every entry.
using Scope = std::optional<std::vector<bool>>;
// The scope of a list of buckets (numbers past the last bucket are ignored); none stays none.
Scope scope_of(const std::optional<std::vector<uint32_t>>& buckets);

// The digest, per bucket, of the ledger events this studio holds: equal digests mean, short of a
// collision, the same events.
// The reads of every ledger below take seconds on a large catalogue; a stop requested through
// `stop` ends each of them early as "cancelled".
Result<std::vector<uint64_t>> local_summary(db::Connection& db, const fs::path& data_root,
                                            std::stop_token stop = {});
// The buckets whose digests differ; every bucket when either list is not one digest a bucket.
std::vector<uint32_t> differing_buckets(const std::vector<uint64_t>& mine,
                                        const std::vector<uint64_t>& theirs);

// The ids of every ledger event of every entry in scope, struck ones included. An entry whose
// directory or ledger cannot be read contributes nothing; only the read of the rows fails the
// call.
Result<KnownIds> local_known_ids(db::Connection& db, const fs::path& data_root,
                                 const Scope& scope = std::nullopt, std::stop_token stop = {});

// The entries in scope holding events the peer does not list under the event's own device id,
// each with only those events and the content files held here, in ascending stardate order.
Result<std::vector<EntryPayload>> delta_for_peer(db::Connection& db, const fs::path& data_root,
                                                 const KnownIds& peer,
                                                 const Scope& scope = std::nullopt,
                                                 std::stop_token stop = {});

// A peer's clock as one exchange measured it.
using utils::time::PeerClock;

// How a peer's fleet epoch relates to this studio's, seen from here. kRefused: a counter that
// jumps past anything a run of resets could reach, whose delta is refused as a behind one is.
enum class EpochOutcome { kSame, kAdopted, kPeerBehind, kRefused };

// How far past the highest counter seen a peer's counter may lie and still be adopted.
inline constexpr int64_t kMaxEpochStep = 100;

// Epochs order by counter, then by origin as bytes.
bool epoch_less(const epoch::FleetEpoch& a, const epoch::FleetEpoch& b);

// The fleet-epoch gate. A greater peer epoch clears the live log (entries, tombstones, search
// rows, jobs; opinions and peers stay) and is stored; a smaller one changes nothing here. An
// epoch that carries its time clears only what was captured before it was made, that time taken
// in this studio's terms through `clock`, and is stored in those terms, so each studio hands it
// on on its own clock. `peer_id` names the peer in the warning of a refused counter.
Result<EpochOutcome> reconcile_peer_epoch(db::Connection& db, const fs::path& data_root,
                                          const epoch::FleetEpoch& peer,
                                          const PeerClock& clock = {},
                                          std::string_view peer_id = {});

// What one application did: events appended, and payloads refused (a stub whose id is not a
// UUID, whose stardate is not an RFC 3339 time in the years 0001 to 9999, whose mode is not
// known, or whose recording another entry holds), each logged with its reason; and the entries
// it created. A stub's id is used in lower case.
struct ApplyOutcome {
  uint64_t appended = 0;
  uint64_t failed = 0;
  std::vector<std::string> created;
};

// Merges a peer's payloads: creates the rows this studio lacks ("remote" entries), appends the
// events its ledgers lack, strikes entries whose ledger holds a strike, and rebuilds star, watch,
// tags and action items from the merged ledger of every entry this call created or appended to.
// The latest event of a kind is the latest in the ledger's merge order (`ledger::is_later`). Each
// entry is merged under the ledger's merge lock, so concurrent callers never append one event
// twice. The first database or file failure ends the call; what was done before it stays.
// A stop requested through `stop` ends the call after the payload in hand: each is applied whole,
// and the rest arrive again on the next pass, since their events are still missing here.
Result<ApplyOutcome> apply_delta(db::Connection& db, const fs::path& data_root,
                                 std::span<const EntryPayload> payloads,
                                 std::stop_token stop = {});

// Rebuilds one entry's projected columns (or its strike) from its own ledger, as a merge would:
// for a line that stayed in the ledger after its change was refused. The caller holds the merge
// lock.
Status apply_own_ledger(db::Connection& db, const fs::path& data_root, std::string_view id);

// The entry's tag rows and `tag_json` from its ledger's latest tag decisions, keeping a pending
// proposal the owner has not decided. A struck entry is left with no tag rows.
Status recompute_tag_projection(db::Connection& db, std::string_view id,
                                const std::vector<ledger::LedgerEvent>& events);

// The states of the entry's action items from its ledger's latest decisions.
Status recompute_enrichment_projection(db::Connection& db, std::string_view id,
                                       const std::vector<ledger::LedgerEvent>& events);

}  // namespace voruduv_studio::store::reconcile
