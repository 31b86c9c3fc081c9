/*
 * Checks the path of action items from a model's reply to the two JSON forms written from them.
 * parse_and_id reads the reply, gives each item a new id and reduces its source to one of two
 * values; build_artifact and build_projection then turn such items into JSON. Parsing forgives
 * unknown keys and odd source names, but not wrong types or repeated keys. The written forms are
 * compared as whole strings, so the order of their keys counts too.
 */
#include "worker/action_items.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "utils/uuid.h"

namespace voruduv_studio::worker::pass_action_items {
namespace {

using utils::json::Json;

TEST(ActionItemsReply, GivesEveryItemAFreshV4IdAndNormalisedSource) {
  const std::string excerpt(300, 'e');
  // Text and excerpt must come back uncut and untrimmed, here with a leading blank and 300
  // characters. Just the exact word spoken_marker survives as a source; another case, a trailing
  // blank, null or no source at all become inferred. The extra keys priority and note are ignored.
  auto items = parse_and_id(
      R"({"items":[{"text":" call the plumber ","source":"spoken_marker","source_excerpt":")" +
      excerpt +
      R"("},{"text":"b","source":"Spoken_Marker"},{"text":"c","source":"spoken_marker "},)"
      R"({"text":"d","source":null,"source_excerpt":null,"priority":1},{"text":"e"}],"note":1})");
  ASSERT_TRUE(items.has_value()) << items.error().message();
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ((*items)[0].text, " call the plumber ");
  EXPECT_EQ((*items)[0].source, "spoken_marker");
  EXPECT_EQ((*items)[0].source_excerpt, excerpt);
  for (size_t i = 1; i < items->size(); ++i)
    EXPECT_EQ((*items)[i].source, "inferred") << i;
  EXPECT_FALSE((*items)[3].source_excerpt.has_value());

  std::set<std::string> ids;
  for (const auto& item : *items) {
    auto id = utils::Uuid::parse(item.id);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->is_v4());
    EXPECT_EQ(id->to_string(), item.id);  // lowercase
    ids.insert(item.id);
  }
  // A second call adds one id to the five from the first, so six distinct ids show that they do
  // not restart with each reply.
  auto again = parse_and_id(R"({"items":[{"text":"a"}]})");
  ASSERT_TRUE(again.has_value());
  ids.insert((*again)[0].id);
  EXPECT_EQ(ids.size(), 6u);
}

TEST(ActionItemsReply, EmptyAndAbsentListsAreNoItems) {
  for (const char* reply : {R"({"items":[]})", "{}", " {\"other\":[1]}\n"}) {
    auto items = parse_and_id(reply);
    ASSERT_TRUE(items.has_value()) << reply;
    EXPECT_TRUE(items->empty());
  }
}

TEST(ActionItemsReply, RefusesMalformedRepliesNamingTheWholeReply) {
  // Repeated keys are refused at both levels, since keeping either value would be a silent choice.
  // A reply wrapped in a Markdown fence is refused too, not unwrapped.
  const char* replies[] = {
      R"({"items":[{"source":"inferred"}]})",
      R"({"items":[{"text":"a","text":"b"}]})",
      R"({"items":[],"items":[]})",
      R"({"items":{"text":"a"}})",
      R"({"items":["a"]})",
      R"({"items":[{"text":1}]})",
      R"({"items":[{"text":"a","source":2}]})",
      R"({"items":[{"text":"a","source_excerpt":[]}]})",
      "```json\n{\"items\":[]}\n```",
      R"([])",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    auto items = parse_and_id(reply);
    ASSERT_FALSE(items.has_value());
    EXPECT_EQ(items.error().chain().front(), std::string("parsing action-items JSON: ") + reply);
  }
}

TEST(ActionItemsWritten, ArtifactOmitsAbsentExcerptsAndTheProjectionNullsThem) {
  std::vector<ActionItem> items{{"id-1", "buy seeds", "spoken_marker", "remind me to buy seeds"},
                                {"id-2", "water", "inferred", std::nullopt}};
  EXPECT_EQ(
      utils::json::dump(build_artifact(items, "2026-06-01T09:30:00+00:00", "qwen")),
      R"({"kind":"action_items","produced_at":"2026-06-01T09:30:00+00:00","model":"qwen","items":[)"
      R"({"id":"id-1","text":"buy seeds","source":"spoken_marker","source_excerpt":"remind me to buy seeds"},)"
      R"({"id":"id-2","text":"water","source":"inferred"}]})");
  // The projection adds a state and an event to each item, starting at proposed and null, and
  // writes an absent excerpt as null so that each item has the same keys.
  EXPECT_EQ(
      utils::json::dump(build_projection(items, "2026-06-01T09:30:00+00:00", "qwen")),
      R"({"action_items":{"present":true,"path":"pass.action_items.json","produced_at":"2026-06-01T09:30:00+00:00","model":"qwen","items":[)"
      R"({"id":"id-1","text":"buy seeds","source":"spoken_marker","source_excerpt":"remind me to buy seeds","state":"proposed","source_event":null},)"
      R"({"id":"id-2","text":"water","source":"inferred","source_excerpt":null,"state":"proposed","source_event":null}]}})");
  // With no items the list is still written, as an empty array.
  EXPECT_EQ(utils::json::dump(build_artifact({}, "t", "m")),
            R"({"kind":"action_items","produced_at":"t","model":"m","items":[]})");
}

}  // namespace
}  // namespace voruduv_studio::worker::pass_action_items
