/*
 * Changes stored entries by id, in three ways. Plain column updates run one UPDATE each through a
 * shared helper that also stamps `updated_at`. Changes inside a JSON column read the row's text,
 * pass it through one of the `apply_` functions and write the result back with the plain update,
 * all in one write scope. The watch gestures append to the ledger first and set the column second.
 * The `apply_` functions touch no database: text goes in, and new text or a refusal comes out.
 */
#include "store/entries/update.h"

#include <fmt/format.h>

#include "store/entries/state.h"
#include "store/ledger.h"
#include "utils/time.h"

namespace voruduv_studio::store::entries {
namespace {

using utils::time::now_iso8601;

// The SQL must hold its placeholders in the order value, `updated_at`, id, because the arguments
// are passed in that order. Only an error from `execute` is looked at, not how many rows matched,
// which is why an unknown id ends as success.
template <typename Value>
Status update_column(Connection& db, const char* sql, const Value& value, std::string_view id) {
  auto updated = db.execute(sql, value, now_iso8601(), id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

// The named member of the top-level object, made an object when it is null (or any other
// non-object); null when the member is missing.
Json* writable_member(Json& root, std::string_view key) {
  // Text that parses to JSON but not to an object, such as an array, has no named members, so it
  // is treated like a missing member.
  if (!root.is_object()) return nullptr;
  auto found = root.find(key);
  if (found == root.end()) return nullptr;
  // The old value is dropped here: {"x": null} or {"x": 5} becomes {"x": {}}, and the caller then
  // fills in its keys.
  if (!found->is_object()) *found = Json::object();
  // The pointer leads into `root`, so the caller must be done with it before adding or removing
  // members of `root` itself.
  return &*found;
}

// Removes `key` by moving the object's last member into its place.
void swap_remove(Json& object, std::string_view key) {
  // Removing b from {a, b, c, d} copies a, puts d where b stood, copies c and stops at d, which
  // gives {a, d, c}. A key that is not there leaves the object untouched.
  auto found = object.find(key);
  if (found == object.end()) return;
  Json rebuilt = Json::object();
  // There is a last member to step back to, because the search above has just found one.
  auto last = std::prev(object.end());
  for (auto it = object.begin(); it != object.end(); ++it) {
    // This test must come before the next one. When the key to remove is itself the last member,
    // the loop stops here and the member is simply left out; in the other order it would be copied
    // back in.
    if (it == last) break;
    if (it == found) {
      rebuilt[last.key()] = std::move(last.value());
    } else {
      // Values are moved out, so `object` is a hollow shell until the assignment after the loop
      // replaces it.
      rebuilt[it.key()] = std::move(it.value());
    }
  }
  object = std::move(rebuilt);
}

// One read-modify-write of a JSON column: re-reads the row and writes the transformed text in
// one transaction. IMMEDIATE takes the write lock before the read, so a second writer waits for
// this one to commit and then transforms the text this one wrote.
template <typename Transform>
Status modify_column(Connection& db, std::string_view id, const char* select,
                     const char* fallback, Transform transform,
                     Status (*write)(Connection&, std::string_view, std::string_view)) {
  auto transaction = db::WriteScope::begin(db);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  std::string current;
  {
    // The inner block ends the statement's life before the write and the commit run. `current`
    // holds its own copy of the text and outlives it.
    auto stmt = db.prepare(select);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // Unlike the plain updates, a missing row is an error here, since there is no text to
    // transform.
    if (!*row) return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", id));
    current = stmt->is_null(0) ? std::string(fallback) : stmt->text(0);
  }
  // The transform runs before anything is written, so a refusal returns with the column and
  // `updated_at` as they were.
  Result<std::string> changed = transform(current);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto written = write(db, id, *changed); !written) return written;
  // Reached only after a successful write; the other ways out return without a commit.
  return transaction->commit();
}

// Ties the SELECT to the update of the same column. If the two named different columns, one
// column's text would overwrite the other's.
template <typename Transform>
Status modify_tiers(Connection& db, std::string_view id, Transform transform) {
  return modify_column(db, id, "SELECT tiers_json FROM entries WHERE id = ? LIMIT 1", "{}",
                       transform, &update_tiers);
}

// Adapter: `update_enrichments` takes an optional text, so its address does not fit the function
// pointer that `modify_column` expects.
Status write_enrichments(Connection& db, std::string_view id, std::string_view text) {
  return update_enrichments(db, id, text);
}

// The ledger comes first. Were the column set first, a failed append would leave a state in the
// row that no ledger event backs.
Status record_watch(Connection& db, std::string_view id, const std::filesystem::path& entry_dir,
                    std::string_view device_id, ledger::LedgerVerb verb, std::string_view state) {
  auto event = ledger::LedgerEvent::pellan(verb, std::string(device_id));
  auto appended = ledger::append_after_latest(entry_dir, std::move(event));
  if (!appended) return std::unexpected(std::move(appended.error()));
  return set_watch_state(db, id, state);
}

Error t0_missing() { return Error(ErrorKind::kInvalid, "t0_audio not found in tiers_json"); }

}  // namespace

// Doubles as the write step of `modify_tiers`, so its parameter types must keep matching that
// function pointer. The text is stored as given, without a check that it is JSON.
Status update_tiers(Connection& db, std::string_view id, std::string_view tiers_json) {
  return update_column(db, "UPDATE entries SET tiers_json = ?, updated_at = ? WHERE id = ?",
                       tiers_json, id);
}

Status update_enrichments(Connection& db, std::string_view id,
                          std::optional<std::string_view> enrichments_json) {
  return update_column(db, "UPDATE entries SET enrichments_json = ?, updated_at = ? WHERE id = ?",
                       enrichments_json, id);
}

Status update_tag_json(Connection& db, std::string_view id, std::optional<std::string_view> tag_json) {
  return update_column(db, "UPDATE entries SET tag_json = ?, updated_at = ? WHERE id = ?", tag_json,
                       id);
}

Status update_audio_path(Connection& db, std::string_view id, std::string_view audio_path) {
  return update_column(db, "UPDATE entries SET audio_path = ?, updated_at = ? WHERE id = ?",
                       audio_path, id);
}

Status set_body_tier_pin(Connection& db, std::string_view id,
                         std::optional<std::string_view> pin) {
  return update_column(db, "UPDATE entries SET body_tier_pin = ?, updated_at = ? WHERE id = ?",
                       pin, id);
}

Status set_watch_state(Connection& db, std::string_view id,
                       std::optional<std::string_view> state) {
  return update_column(db, "UPDATE entries SET watch_state = ?, updated_at = ? WHERE id = ?",
                       state, id);
}

Status set_star(Connection& db, std::string_view id, std::optional<bool> starred) {
  return update_column(db, "UPDATE entries SET is_starred = ?, updated_at = ? WHERE id = ?",
                       starred, id);
}

Status set_error(Connection& db, std::string_view id, std::optional<std::string_view> error) {
  return update_column(db, "UPDATE entries SET error = ?, updated_at = ? WHERE id = ?", error, id);
}

// Touches only `struck_entries`; the entry's own row and its `updated_at` stay as they are.
Status record_struck(Connection& db, std::string_view id) {
  auto inserted = db.execute("INSERT OR IGNORE INTO struck_entries (uuid, struck_at) VALUES (?, ?)",
                             id, now_iso8601());
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

Result<std::optional<std::pair<std::string, std::string>>> delete_entry(Connection& db,
                                                                        std::string_view id) {
  // Both values are read before the DELETE, because afterwards the row can no longer supply them.
  std::pair<std::string, std::string> removed;
  {
    auto stmt = db.prepare("SELECT stardate, audio_path FROM entries WHERE id = ? LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // No row means nothing to delete, so absent is returned as a success and the DELETE is
    // skipped.
    if (!*row) return std::nullopt;
    removed = {stmt->text(0), stmt->text(1)};
  }
  auto deleted = db.execute("DELETE FROM entries WHERE id = ?", id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return removed;
}

Status set_t0_released(Connection& db, std::string_view id, std::string_view source_event) {
  // Capturing by reference is fine because `modify_column` runs the lambda before it returns and
  // does not keep it.
  return modify_tiers(db, id, [&](std::string_view text) {
    return apply_t0_released(text, source_event);
  });
}

Status set_reclaim_authorized(Connection& db, std::string_view id,
                              std::string_view source_event) {
  return modify_tiers(db, id, [&](std::string_view text) {
    return apply_reclaim_authorized(text, source_event);
  });
}

Status set_tier_approval(Connection& db, std::string_view id, std::string_view tier,
                         std::string_view state, std::string_view source_event,
                         std::optional<std::string_view> at) {
  return modify_tiers(db, id, [&](std::string_view text) {
    return apply_tier_approval(text, tier, state, source_event, at);
  });
}

// `apply_clear_junk` cannot refuse, so a failure here comes from the database or a missing row.
// The column is rewritten and `updated_at` moves even when there was no flag to clear.
Status clear_junk_candidate(Connection& db, std::string_view id) {
  return modify_tiers(db, id,
                      [](std::string_view text) -> Result<std::string> { return apply_clear_junk(text); });
}

Status set_enrichment_item_state(Connection& db, std::string_view id, std::string_view kind,
                                 std::string_view item_id, std::string_view state,
                                 std::string_view source_event) {
  // A row whose column is NULL is transformed as "{}", which holds no items, so it fails with "has
  // no items" and stays NULL.
  return modify_column(
      db, id, "SELECT enrichments_json FROM entries WHERE id = ? LIMIT 1", "{}",
      [&](std::string_view text) {
        return apply_enrichment_state(text, kind, item_id, state, source_event);
      },
      &write_enrichments);
}

// The verb and the state text describe the same gesture and must be changed together; the same
// holds for the call to watch below.
Status record_stood_down(Connection& db, std::string_view id,
                         const std::filesystem::path& entry_dir, std::string_view device_id) {
  return record_watch(db, id, entry_dir, device_id, ledger::LedgerVerb::kStoodDown, "stood_down");
}

Status record_called_to_watch(Connection& db, std::string_view id,
                              const std::filesystem::path& entry_dir,
                              std::string_view device_id) {
  return record_watch(db, id, entry_dir, device_id, ledger::LedgerVerb::kCalledToWatch,
                      "on_watch");
}

std::string apply_clear_junk(std::string_view tiers_json) {
  Json tiers = parse_or_empty(tiers_json);
  // Entries without a transcript tier pass through without an error. The reason is set to null
  // rather than removed, so its key stays.
  if (Json* transcript = writable_member(tiers, kT1Transcript)) {
    (*transcript)["junk_candidate"] = false;
    (*transcript)["junk_reason"] = nullptr;
  }
  return to_column(tiers);
}

Result<std::string> apply_t0_released(std::string_view tiers_json, std::string_view source_event) {
  Json tiers = parse_or_empty(tiers_json);
  // A member that is present but null still counts: it becomes an object and gets the keys. Only a
  // missing one is refused.
  Json* audio = writable_member(tiers, kT0Audio);
  if (audio == nullptr) return std::unexpected(t0_missing());
  (*audio)["present"] = false;
  (*audio)["path"] = nullptr;
  (*audio)["released_at"] = now_iso8601();
  (*audio)["source_event"] = source_event;
  return to_column(tiers);
}

// Records the permission only. `present` and `path` keep their values, since the release itself is
// a separate step with its own function.
Result<std::string> apply_reclaim_authorized(std::string_view tiers_json,
                                             std::string_view source_event) {
  Json tiers = parse_or_empty(tiers_json);
  Json* audio = writable_member(tiers, kT0Audio);
  if (audio == nullptr) return std::unexpected(t0_missing());
  (*audio)["reclaim_authorized"] = true;
  (*audio)["reclaim_authorized_at"] = now_iso8601();
  (*audio)["reclaim_source_event"] = source_event;
  return to_column(tiers);
}

Result<std::string> apply_tier_approval(std::string_view tiers_json, std::string_view tier,
                                        std::string_view state, std::string_view source_event,
                                        std::optional<std::string_view> at) {
  Json tiers = parse_or_empty(tiers_json);
  // The check must precede the lookup below, because `[]` on a missing key would add the tier
  // instead of refusing it.
  if (!tiers.is_object() || !tiers.contains(tier)) {
    return fail(ErrorKind::kInvalid, fmt::format("tier {} not found in tiers_json", tier));
  }
  Json& member = tiers[tier];
  if (state == "none") {
    // A tier that is not an object cannot hold an approval, so it is left as it is. Removal can
    // change the key order: {approval, present, path} becomes {path, present}.
    if (member.is_object()) swap_remove(member, "approval");
  } else {
    if (!member.is_object()) member = Json::object();
    member["approval"] = approval(state, at ? std::string(*at) : now_iso8601(), source_event);
  }
  return to_column(tiers);
}

Result<std::string> apply_enrichment_state(std::string_view enrichments_json,
                                           std::string_view kind, std::string_view item_id,
                                           std::string_view state,
                                           std::string_view source_event) {
  Json enrichments = parse_or_empty(enrichments_json);
  // Stays null unless the whole chain is there: an object at the top, an object under `kind`, and
  // an array under its "items".
  Json* items = nullptr;
  if (enrichments.is_object()) {
    auto layer = enrichments.find(kind);
    if (layer != enrichments.end() && layer->is_object()) {
      auto found = layer->find("items");
      if (found != layer->end() && found->is_array()) items = &*found;
    }
  }
  if (items == nullptr) {
    return fail(ErrorKind::kInvalid, fmt::format("enrichment kind {} has no items", kind));
  }
  bool changed = false;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    // The order of these tests matters: reading a number or null as a string would throw, so the
    // type is checked first. There is no stop at the first match: with ids a, b, a and item a, the
    // first and third are both changed.
    if (id == item.end() || !id->is_string() || id->get<std::string>() != item_id) continue;
    item["state"] = state;
    item["source_event"] = source_event;
    changed = true;
  }
  if (!changed) {
    return fail(ErrorKind::kNotFound,
                fmt::format("item {} not found in enrichment kind {}", item_id, kind));
  }
  return to_column(enrichments);
}

}  // namespace voruduv_studio::store::entries
