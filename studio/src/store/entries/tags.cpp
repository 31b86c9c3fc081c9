/*
 * Maintains an entry's tagging, which lives in two places: the `tag_json` column with its
 * `tag_accepted_at` stamp, and the rows of `entry_tag`. Accepting, dismissing or choosing a
 * destination edits only the column, through one shared read-modify-write. The row functions write
 * `entry_tag` and add the value to the `tag` vocabulary first, without touching the column. After
 * a row is deleted, `settle_after_removal` has to be called separately to bring the stamp and the
 * column back in line with the rows that remain.
 */
#include "store/entries/tags.h"

#include <fmt/format.h>

#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "utils/time.h"

namespace voruduv_studio::store::entries {
namespace {

using utils::time::now_iso8601;

// One read-modify-write of `tag_json` under the write lock; `stamp`, when given, becomes
// `tag_accepted_at`.
template <typename Change>
Status modify_tag_json(Connection& db, std::string_view id, std::optional<std::string_view> stamp,
                       Change change) {
  // Opened before the SELECT so that no other writer can change `tag_json` between the read and
  // the UPDATE.
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string now = now_iso8601();
  Json tag = Json::object();
  {
    // The scope closes this statement before the UPDATE. A NULL column leaves `tag` as the empty
    // object set above, while a missing row is an error.
    auto stmt = db.prepare("SELECT tag_json FROM entries WHERE id = ? LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", id));
    if (!stmt->is_null(0)) tag = parse_or_empty(stmt->text(0));
  }
  // Valid JSON that is not an object, such as an array, would make the string-key assignments in
  // `change` throw.
  if (!tag.is_object()) tag = Json::object();
  change(tag);
  // Without a stamp the column is left out of the UPDATE altogether, so a dismissal keeps an
  // earlier `tag_accepted_at`.
  auto written =
      stamp ? db.execute(
                  "UPDATE entries SET tag_json = ?, tag_accepted_at = ?, updated_at = ? WHERE id = ?",
                  to_column(tag), *stamp, now, id)
          : db.execute("UPDATE entries SET tag_json = ?, updated_at = ? WHERE id = ?",
                       to_column(tag), now, id);
  if (!written) return std::unexpected(std::move(written.error()));
  return transaction->commit();
}

// When the insert conflicts with an existing row it is skipped without an error, so that row keeps
// its facet and `first_seen`; a facet passed later does not replace them.
Status add_to_vocabulary(Connection& db, std::string_view value,
                         std::optional<std::string_view> facet, std::string_view first_seen) {
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO tag (value, facet, color, first_seen) VALUES (?, ?, NULL, ?)", value,
      facet, first_seen);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Orders states by how firmly the tag was set, a manual choice highest. "dismissed" and unknown
// states share rank 0, so they win only when no row ranks higher.
int state_rank(std::string_view state) {
  if (state == "manually_tagged") return 3;
  if (state == "accepted") return 2;
  if (state == "proposed") return 1;
  return 0;
}

}  // namespace

Status accept_tag(Connection& db, std::string_view id, std::string_view stamp) {
  return modify_tag_json(db, id, stamp,
                         [](Json& tag) { tag["tag_state"] = "accepted"; });
}

Status dismiss_tag(Connection& db, std::string_view id) {
  return modify_tag_json(db, id, std::nullopt,
                         [](Json& tag) { tag["tag_state"] = "dismissed"; });
}

Status set_tag_destination(Connection& db, std::string_view id, std::string_view destination,
                           std::string_view stamp) {
  // The lambda captures by reference, which is fine because `modify_tag_json` calls it before
  // returning.
  return modify_tag_json(db, id, stamp, [&](Json& tag) {
    tag["tag_state"] = "manually_tagged";
    tag["suggested_destination"] = destination;
  });
}

Status set_tag_accepted_at(Connection& db, std::string_view id,
                           std::optional<std::string_view> stamp) {
  // `IS NOT` compares NULL as a value, where `<>` would match nothing once either side is NULL. If
  // the stored stamp already equals the new one, no row is updated and `updated_at` stays put. An
  // unknown id also changes nothing and still succeeds.
  auto written = db.execute(
      "UPDATE entries SET tag_accepted_at = ?, updated_at = ? WHERE id = ? "
      "AND tag_accepted_at IS NOT ?",
      stamp, now_iso8601(), id, stamp);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

Status upsert_entry_tag(Connection& db, std::string_view entry_id, std::string_view tag_value,
                        std::string_view state, std::string_view source, std::string_view ts,
                        std::optional<std::string_view> facet) {
  // The vocabulary entry goes in first, so a failure here leaves `entry_tag` unchanged.
  if (auto added = add_to_vocabulary(db, tag_value, facet, ts); !added) return added;
  auto replaced = db.execute(
      "INSERT OR REPLACE INTO entry_tag (entry_id, tag_value, state, source, ts) "
      "VALUES (?, ?, ?, ?, ?)",
      entry_id, tag_value, state, source, ts);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return {};
}

Status delete_entry_tag(Connection& db, std::string_view entry_id, std::string_view tag_value) {
  auto deleted =
      db.execute("DELETE FROM entry_tag WHERE entry_id = ? AND tag_value = ?", entry_id, tag_value);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

// Recomputes the stamp from the remaining rows, then rebuilds `tag_json` from them. With no rows
// left, the stamp is cleared and `tag_json` stays as it is.
Status settle_after_removal(Connection& db, std::string_view entry_id) {
  auto rows = get_tags_for_entry(db, entry_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<std::string> stamp;
  // Finds the latest `ts` among accepted and manual rows, comparing as text. If only proposed or
  // dismissed rows remain, `stamp` stays empty and the column becomes NULL.
  for (const auto& row : *rows) {
    if (row.state != "accepted" && row.state != "manually_tagged") continue;
    if (!stamp || row.ts > *stamp) stamp = row.ts;
  }
  if (auto set = set_tag_accepted_at(db, entry_id, stamp); !set) return set;
  if (rows->empty()) return {};
  auto prior = get_by_id(db, entry_id);
  if (!prior) return std::unexpected(std::move(prior.error()));
  // This view points into the string owned by `prior`, which therefore has to outlive the derive
  // call below.
  std::optional<std::string_view> prior_json;
  if (*prior && (*prior)->tag_json) prior_json = *(*prior)->tag_json;
  // `derived` can be dereferenced unchecked: the function returns nothing only for an empty list,
  // and that case has already returned.
  auto derived = derive_tag_json_from_entry_tags(*rows, prior_json);
  return update_tag_json(db, entry_id, *derived);
}

// Swaps the entry's whole set of tag rows in one transaction, so a failure partway returns before
// the commit. An empty `rows` just clears the set. Vocabulary entries of removed tags stay, and
// `tag_json` is not updated here.
Status replace_entry_tags(Connection& db, std::string_view entry_id,
                          std::span<const EntryTagRow> rows) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto cleared = db.execute("DELETE FROM entry_tag WHERE entry_id = ?", entry_id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  for (const auto& row : rows) {
    if (auto added = add_to_vocabulary(db, row.tag_value, std::nullopt, row.ts); !added) {
      return added;
    }
    auto inserted = db.execute(
        "INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, ?, ?, ?, ?)",
        entry_id, row.tag_value, row.state, row.source, row.ts);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  return transaction->commit();
}

// Picks the row of highest rank, then latest `ts`, to stand for the entry. A proposed row from
// 09:00 loses to an accepted one from 05:00 on the same day, since rank 2 beats 1 before times are
// compared.
std::optional<std::string> derive_tag_json_from_entry_tags(std::span<const EntryTag> rows,
                                                           std::optional<std::string_view> prior) {
  if (rows.empty()) return std::nullopt;
  const EntryTag* chosen = &rows.front();
  for (const auto& row : rows.subspan(1)) {
    const int rank = state_rank(row.state);
    const int best = state_rank(chosen->state);
    // `>=` on equal rank and ts lets the later row in the list win.
    if (rank > best || (rank == best && row.ts >= chosen->ts)) chosen = &row;
  }
  // The rows carry no confidence, so it is taken from the previous JSON when that holds a number.
  // Other keys of the previous JSON are not carried over.
  std::optional<double> confidence;
  if (prior) {
    Json parsed = parse_or_null(*prior);
    if (parsed.is_object()) {
      auto found = parsed.find("confidence");
      if (found != parsed.end() && found->is_number()) confidence = found->get<double>();
    }
  }
  Json tag = Json::object();
  tag["suggested_destination"] = chosen->tag_value;
  tag["tag_state"] = chosen->state;
  if (confidence) tag["confidence"] = *confidence;
  return to_column(tag);
}

Result<std::vector<TagFrequency>> tag_frequencies(Connection& db) {
  std::vector<TagFrequency> out;
  {
    // The CASE without ELSE yields NULL for other states, and COUNT skips NULL, so only entries
    // with an accepted or manual row are counted. A tag accepted on two entries and proposed on a
    // third gives 2 with the flag at 1, hence not `suggested_only`; one that is only proposed
    // gives 0 and 1, hence `suggested_only`.
    auto stmt = db.prepare(
        "SELECT et.tag_value, COUNT(DISTINCT CASE WHEN et.state IN ('accepted','manually_tagged') "
        "THEN et.entry_id END) AS present_count, MAX(CASE WHEN et.state NOT IN "
        "('accepted','manually_tagged') THEN 1 ELSE 0 END) AS has_non_present FROM entry_tag et "
        "GROUP BY et.tag_value ORDER BY present_count DESC, et.tag_value ASC");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      TagFrequency frequency;
      frequency.tag_value = stmt->text(0);
      frequency.present_count = stmt->int64(1);
      frequency.suggested_only = frequency.present_count == 0 && stmt->int64(2) == 1;
      out.push_back(std::move(frequency));
    }
  }
  // Runs after the grouped query is finished, with one lookup per tag. A failed step or a value
  // missing from `tag` leaves the facet empty and does not fail the listing.
  for (auto& frequency : out) {
    auto stmt = db.prepare("SELECT facet FROM tag WHERE value = ? LIMIT 1");
    if (!stmt) continue;  // a facet is optional; its lookup failing leaves it absent
    stmt->bind(1, frequency.tag_value);
    auto row = stmt->step();
    if (row && *row) frequency.facet = stmt->optional_text(0);
  }
  return out;
}

}  // namespace voruduv_studio::store::entries
