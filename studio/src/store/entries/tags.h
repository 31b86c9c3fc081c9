#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/models.h"
#include "utils/error.h"

// The entry's tag, in both places it lives: the `tag_json` column of its row (its one current tag
// and the tagging model's details) and the `entry_tag` rows with the `tag` vocabulary. The reads
// by tag (`entry_ids_with_tag`, `get_tags_for_entries`) are in store/entries.h.
namespace voruduv_studio::store::entries {

using db::Connection;
using db::models::EntryTag;

// The owner's answers to the tag. Each re-reads `tag_json` inside one BEGIN IMMEDIATE
// transaction (joining the caller's open one), so a concurrent writer's other keys survive; a
// column that is NULL, not JSON, or not a JSON object starts from {}. Only "tag_state" (and, for
// set, "suggested_destination") change, keeping their place. Accept and set stamp
// `tag_accepted_at` with `stamp` (the time of the gesture's ledger line, so a merge of the ledger
// gives the same stamp); dismiss keeps an earlier one. Fail with "entry {id} not found" when no
// row has the id.
Status accept_tag(Connection& db, std::string_view id, std::string_view stamp);
Status dismiss_tag(Connection& db, std::string_view id);
Status set_tag_destination(Connection& db, std::string_view id, std::string_view destination,
                           std::string_view stamp);
// `tag_accepted_at` as a merged ledger implies it; none clears it.
Status set_tag_accepted_at(Connection& db, std::string_view id,
                           std::optional<std::string_view> stamp);

// Adds the value to the vocabulary when it is new (an existing row keeps its facet) and replaces
// the entry's row for that value.
Status upsert_entry_tag(Connection& db, std::string_view entry_id, std::string_view tag_value,
                        std::string_view state, std::string_view source, std::string_view ts,
                        std::optional<std::string_view> facet);
// Removes the entry's row for that value; none is no error.
Status delete_entry_tag(Connection& db, std::string_view entry_id, std::string_view tag_value);

// After a tag was removed: the accept stamp becomes that of the newest tag still held (none when
// none is), and with rows left `tag_json` is what they imply, as a merge of the ledger rebuilds
// both; with no rows `tag_json` keeps its dismissed state.
Status settle_after_removal(Connection& db, std::string_view entry_id);

struct EntryTagRow {
  std::string tag_value;
  std::string state;
  std::string source;
  std::string ts;
};
// The entry's rows become exactly `rows`, all or nothing: it joins the caller's open transaction,
// else runs in one of its own. Two rows with one value fail.
Status replace_entry_tags(Connection& db, std::string_view entry_id,
                          std::span<const EntryTagRow> rows);

// The `tag_json` that the rows imply: the row of the highest state rank (manually_tagged,
// accepted, proposed, anything else), then the greatest ts as bytes, then the later in the list;
// "confidence" is carried over from `prior` when it is a number there. None for no rows.
std::optional<std::string> derive_tag_json_from_entry_tags(std::span<const EntryTag> rows,
                                                           std::optional<std::string_view> prior);

struct TagFrequency {
  std::string tag_value;
  int64_t present_count = 0;  // entries holding it as accepted or set by hand
  bool suggested_only = false;  // only ever proposed or dismissed
  std::optional<std::string> facet;
};
// Every tag value of `entry_tag`, most held first, then by value.
Result<std::vector<TagFrequency>> tag_frequencies(Connection& db);

}  // namespace voruduv_studio::store::entries
