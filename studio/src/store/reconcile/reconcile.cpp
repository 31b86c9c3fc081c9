/*
 * Works out which ledger events this studio holds and which of them a peer lacks, without writing
 * anything. Work can go from coarse to fine: local_summary gives one digest per bucket,
 * differing_buckets compares two such lists, and scope_of turns the result into a filter that lets
 * local_known_ids and delta_for_peer skip the ledgers of other buckets. These three scans share a
 * shape: list the rows on the caller's connection, read ledgers through parallel_map, check for a
 * stop, then fold the results. The parallel part reads files only and leaves the connection alone.
 */
#include "store/reconcile/reconcile.h"

#include <fmt/format.h>

#include <unordered_set>

#include "fsroot.h"
#include "store/content.h"
#include "store/entries/entries.h"
#include "utils/parallel.h"

namespace voruduv_studio::store::reconcile {
namespace {

using db::models::Entry;

EntryStub stub_of(const Entry& row) {
  // Filled by position, so the order must match the members of EntryStub; two strings swapped
  // would still compile.
  return EntryStub{row.id,         row.stardate,        row.mode,
                   row.device_id,  row.client_uuid,     row.duration_s,
                   row.capture_surface};
}

// The entry's ledger, or none when its directory cannot be named or its ledger read.
std::optional<std::vector<ledger::LedgerEvent>> ledger_of(const Entry& row,
                                                          const fs::path& data_root) {
  auto dir = entry_dir_of(row.id, row.stardate, data_root);
  if (!dir) return std::nullopt;
  auto events = ledger::read(*dir);
  if (!events) return std::nullopt;
  return std::move(*events);
}

bool in_scope(const Scope& scope, const Entry& row) {
  // The index is in range because bucket_of stays below kSummaryBuckets and scope_of builds
  // exactly that many slots.
  return !scope || (*scope)[bucket_of(row.id)];
}

// The running hash is passed in so calls can be chained: hashing "ab" and then "c" equals hashing
// "abc". Reading bytes as unsigned keeps those above 127 from being sign-extended.
uint64_t fnv1a(uint64_t hash, std::string_view text) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Spreads the bits, so digests that differ in one event differ everywhere.
uint64_t mix(uint64_t x) {
  // Each step can be undone, so different inputs keep different outputs.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint32_t bucket_of(std::string_view entry_id) {
  // Studios compare buckets by number, so both must compute this alike. The id is hashed byte by
  // byte, so its letter case matters. An empty id gives the bare seed, whose remainder is 805.
  return static_cast<uint32_t>(fnv1a(0xcbf29ce484222325ULL, entry_id) % kSummaryBuckets);
}

Scope scope_of(const std::optional<std::vector<uint32_t>>& buckets) {
  // None and an empty list differ: none covers every entry, an empty list covers no entry.
  if (!buckets) return std::nullopt;
  std::vector<bool> scope(kSummaryBuckets, false);
  for (uint32_t bucket : *buckets) {
    // The list {3, 1024} marks slot 3 only; the check keeps 1024 from writing past the end.
    if (bucket < kSummaryBuckets) scope[bucket] = true;
  }
  return scope;
}

Result<std::vector<uint64_t>> local_summary(db::Connection& db, const fs::path& data_root,
                                            std::stop_token stop) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  // Each event adds its own hash, so the digest does not depend on file order.
  auto digests = utils::parallel_map(std::span<const Entry>(*rows), [&](const Entry& row) {
    uint64_t digest = 0;
    // The zeros returned after a stop never reach a caller, because the check after the scan
    // discards the whole result.
    if (stop.stop_requested()) return digest;
    if (auto events = ledger_of(row, data_root)) {
      // An event a ledger holds twice is held once, as the known ids count it.
      std::unordered_set<std::string> seen;
      for (const auto& event : *events) {
        // The line break keeps device "a" with id "bc" apart from device "ab" with id "c".
        if (!seen.insert(event.device_id + "\n" + event.id).second) continue;
        // Starting from the entry id makes the same event count differently under another entry.
        uint64_t hash = fnv1a(0xcbf29ce484222325ULL, row.id);
        hash = fnv1a(fnv1a(hash, "\n"), event.device_id);
        hash = fnv1a(fnv1a(hash, "\n"), event.id);
        digest += mix(hash);
      }
    }
    return digest;
  });
  if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
  std::vector<uint64_t> out(kSummaryBuckets, 0);
  // Digests line up with the rows by index. Sums wrap at 64 bits, and an entry without events adds
  // 0, so it looks the same as an entry the studio does not have.
  for (size_t i = 0; i < rows->size(); ++i) out[bucket_of((*rows)[i].id)] += digests[i];
  return out;
}

std::vector<uint32_t> differing_buckets(const std::vector<uint64_t>& mine,
                                        const std::vector<uint64_t>& theirs) {
  std::vector<uint32_t> out;
  const bool comparable = mine.size() == kSummaryBuckets && theirs.size() == kSummaryBuckets;
  for (uint32_t bucket = 0; bucket < kSummaryBuckets; ++bucket) {
    // Testing `comparable` first also keeps a shorter list from being read past its end. With
    // lists of the wrong length all 1024 buckets are named, which amounts to a full comparison.
    if (!comparable || mine[bucket] != theirs[bucket]) out.push_back(bucket);
  }
  return out;
}

Result<fs::path> entry_dir_of(std::string_view id, std::string_view stardate,
                              const fs::path& data_root) {
  auto key = fsroot::EntryKey::parse(id, stardate);
  if (!key) return wrap(std::move(key), fmt::format("locating entry {}", id));
  // Rounds down, not towards zero: 23:00 UTC on 31 December 1969 is -3600 seconds, which must give
  // day -1 and not 1 January 1970.
  auto days = std::chrono::floor<std::chrono::days>(key->time.seconds);
  int year = static_cast<int>(std::chrono::year_month_day(days).year());
  if (year < -9999 || year > 9999) {
    return fail(ErrorKind::kInvalid,
                fmt::format("locating entry {}: stardate {} is out of range", id, stardate));
  }
  return fsroot::entry_dir(*key, data_root);
}

Result<KnownIds> local_known_ids(db::Connection& db, const fs::path& data_root,
                                 const Scope& scope, std::stop_token stop) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  auto ledgers = utils::parallel_map(
      std::span<const Entry>(*rows),
      [&](const Entry& row) -> std::optional<std::vector<ledger::LedgerEvent>> {
        if (!in_scope(scope, row) || stop.stop_requested()) return std::nullopt;
        return ledger_of(row, data_root);
      });
  if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
  KnownIds known;
  for (const auto& events : ledgers) {
    if (!events) continue;
    // Grouped by the device the event names, not the one on the entry's row; the entry itself is
    // not recorded.
    for (const auto& event : *events) known[event.device_id].push_back(event.id);
  }
  return known;
}

Result<std::vector<EntryPayload>> delta_for_peer(db::Connection& db, const fs::path& data_root,
                                                 const KnownIds& peer, const Scope& scope,
                                                 std::stop_token stop) {
  auto rows = entries::list_all(db);
  if (!rows) return wrap(std::move(rows), "listing entries");
  // The views point into `peer`, which outlives the call. The sets are complete before the
  // parallel scan starts and are only read in it, so they need no lock.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> held;
  for (const auto& [device, ids] : peer) {
    auto& set = held[device];
    for (const auto& id : ids) set.insert(id);
  }
  auto held_by_peer = [&](const ledger::LedgerEvent& event) {
    auto device = held.find(event.device_id);
    // An id the peer lists under another device does not count as held.
    return device != held.end() && device->second.contains(event.id);
  };
  auto payloads = utils::parallel_map(
      std::span<const Entry>(*rows), [&](const Entry& row) -> std::optional<EntryPayload> {
        if (!in_scope(scope, row) || stop.stop_requested()) return std::nullopt;
        auto dir = entry_dir_of(row.id, row.stardate, data_root);
        if (!dir) return std::nullopt;
        auto events = ledger_of(row, data_root).value_or(std::vector<ledger::LedgerEvent>{});
        EntryPayload payload{stub_of(row), {}, std::nullopt};
        for (auto& event : events) {
          if (!held_by_peer(event)) payload.events.push_back(std::move(event));
        }
        // Also covers an unreadable ledger, which was read as empty above. Leaving before the file
        // listing spares entries the peer is up to date on a look through their directory.
        if (payload.events.empty()) return std::nullopt;
        payload.files = content::present_files(*dir);
        // Stated even when empty: it tells the receiver this listing names word timings too.
        payload.sizes = content::audio_sizes(*dir);
        return payload;
      });
  if (auto stopped = cancelled_if_stopped(stop); !stopped) return std::unexpected(stopped.error());
  std::vector<EntryPayload> out;
  // Keeps the order of the listed rows. No limit on the number of entries is applied here.
  for (auto& payload : payloads) {
    if (payload) out.push_back(std::move(*payload));
  }
  return out;
}

}  // namespace voruduv_studio::store::reconcile
