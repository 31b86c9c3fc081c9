/*
 * Turns a JSON reply into action items and writes them out in two JSON shapes. Parsing gives each
 * item its id, and both builders copy that id, so the artifact and the projection agree only when
 * they are built from the same parsed list. One bad item fails the whole reply.
 */
#include "worker/action_items.h"

#include <fmt/format.h>

#include "store/entries/state.h"
#include "utils/uuid.h"

namespace voruduv_studio::worker::pass_action_items {
namespace {

using utils::json::Json;

Result<ActionItem> read_item(const Json& element) {
  if (!element.is_object()) return fail(ErrorKind::kInvalid, "an item is not an object");
  auto text = utils::json::required_string(element, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto source = utils::json::optional_string(element, "source");
  if (!source) return std::unexpected(std::move(source.error()));
  auto excerpt = utils::json::optional_string(element, "source_excerpt");
  if (!excerpt) return std::unexpected(std::move(excerpt.error()));
  // The id is new on every call, so parsing the same reply twice gives items with different ids.
  return ActionItem{utils::new_uuid_v4(), std::move(*text), std::string(normalize_source(*source)),
                    std::move(*excerpt)};
}

Result<std::vector<ActionItem>> read_items(std::string_view reply) {
  auto root = utils::json::parse(reply, utils::json::Duplicates::kRefuse);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!root->is_object()) return fail(ErrorKind::kInvalid, "the reply is not a JSON object");
  std::vector<ActionItem> items;
  auto list = root->find("items");
  // A reply without `items` is a success with no items; a member that is present but not a list is
  // an error.
  if (list == root->end()) return items;
  if (!list->is_array()) return fail(ErrorKind::kInvalid, "member `items` is not a list");
  for (const auto& element : *list) {
    auto item = read_item(element);
    // Every earlier element was stored, so the size is the zero-based index of the failing one:
    // the third is reported as item 2.
    if (!item) return wrap(std::move(item), fmt::format("reading item {}", items.size()));
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace

// Only the exact text "spoken_marker" is kept; an absent or different source becomes "inferred".
// The view points at a literal, so it outlives the argument.
std::string_view normalize_source(const std::optional<std::string>& source) {
  return source && *source == "spoken_marker" ? "spoken_marker" : "inferred";
}

Result<std::vector<ActionItem>> parse_and_id(std::string_view reply) {
  auto items = read_items(reply);
  // The error message carries the whole reply, so its length grows with the reply's.
  if (!items) return wrap(std::move(items), fmt::format("parsing action-items JSON: {}", reply));
  return items;
}

Json build_artifact(const std::vector<ActionItem>& items, std::string_view produced_at,
                    std::string_view model) {
  Json list = Json::array();
  for (const auto& item : items) {
    Json out = Json::object();
    out["id"] = item.id;
    out["text"] = item.text;
    out["source"] = item.source;
    // The member is left out, not written as null, when the item has no excerpt.
    if (item.source_excerpt) out["source_excerpt"] = *item.source_excerpt;
    list.push_back(std::move(out));
  }
  Json artifact = Json::object();
  artifact["kind"] = "action_items";
  artifact["produced_at"] = std::string(produced_at);
  artifact["model"] = std::string(model);
  artifact["items"] = std::move(list);
  return artifact;
}

Json build_projection(const std::vector<ActionItem>& items, std::string_view produced_at,
                      std::string_view model) {
  Json list = Json::array();
  for (const auto& item : items) {
    // The optional excerpt is handed on as it is, so the entry's shape is decided by the store's
    // own builder, unlike in build_artifact.
    list.push_back(
        store::entries::action_item(item.id, item.text, item.source, item.source_excerpt));
  }
  Json projection = Json::object();
  projection[std::string(store::entries::kActionItems)] =
      store::entries::action_items_layer(produced_at, model, std::move(list));
  return projection;
}

}  // namespace voruduv_studio::worker::pass_action_items
