#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

// The action-items pass's reply, its proposals, the artifact "pass.action_items.json" and the
// "action_items" projection kept in the row's `enrichments_json`.
namespace voruduv_studio::worker::pass_action_items {

struct ActionItem {
  std::string id;  // fresh lowercase v4 UUID, one per item and per run
  std::string text;
  std::string source;  // "spoken_marker" or "inferred"
  std::optional<std::string> source_excerpt;
};

// "spoken_marker" exactly stays so; anything else, absence included, is "inferred".
std::string_view normalize_source(const std::optional<std::string>& source);

// Reads a model reply, one JSON object with white space around it at most and no member given
// twice, whose "items" (absent: none) each hold a "text" and optionally "source" and
// "source_excerpt" (strings or null); then gives every item a fresh id. Nothing is filtered.
// Fails with "parsing action-items JSON: <the reply>" around the reader's error.
Result<std::vector<ActionItem>> parse_and_id(std::string_view reply);

// {"kind":"action_items","produced_at","model","items"}, an absent excerpt left out.
utils::json::Json build_artifact(const std::vector<ActionItem>& items, std::string_view produced_at,
                                 std::string_view model);

// {"action_items":{"present","path","produced_at","model","items"}} with every item "proposed",
// its excerpt always present (null when absent) and no source event.
utils::json::Json build_projection(const std::vector<ActionItem>& items,
                                   std::string_view produced_at, std::string_view model);

}  // namespace voruduv_studio::worker::pass_action_items
