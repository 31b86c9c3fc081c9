/*
 * Checks the two places where an entry's tags live: the JSON and acceptance time on the entry
 * itself, changed by accept, dismiss and set-destination, and the separate tag rows, which are
 * upserted, counted, replaced and deleted. The last test covers the bridge between them, a
 * function that derives the JSON from a list of tag rows and the earlier JSON. The fixture gives
 * each database test two fresh entries, e1 and e2.
 */
#include "store/entries/tags.h"

#include <gtest/gtest.h>

#include "store/entries/entries.h"
#include "support/test_db.h"

namespace voruduv_studio::store::entries {
namespace {

using testing::TestDb;

class EntryTags : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.insert(TestDb::new_entry("e1", "2026-05-26T09:00:00+00:00"));
    db_.insert(TestDb::new_entry("e2", "2026-05-26T10:00:00+00:00"));
  }
  // A NULL column reads as the word NULL, so it can be told from an empty text.
  std::string tag_json(const char* id = "e1") {
    return db_.scalar("SELECT COALESCE(tag_json, 'NULL') FROM entries WHERE id = ?", id);
  }
  std::string accepted_at(const char* id = "e1") {
    return db_.scalar("SELECT COALESCE(tag_accepted_at, 'NULL') FROM entries WHERE id = ?", id);
  }
  // The helper returns void because a fatal assertion needs that. A failure leaves the helper but
  // not the test that called it.
  void upsert(const char* entry, const char* value, const char* state,
              std::optional<std::string_view> facet = std::nullopt, const char* ts = "t1") {
    ASSERT_TRUE(upsert_entry_tag(db_.db(), entry, value, state, "model", ts, facet));
  }
  TestDb db_;
};

TEST_F(EntryTags, GesturesChangeOnlyTheirKeysInPlace) {
  ASSERT_TRUE(accept_tag(db_.db(), "e1", "2026-06-01T10:00:00+00:00"));
  EXPECT_EQ(tag_json(), R"({"tag_state":"accepted"})");
  const std::string accepted = accepted_at();
  EXPECT_EQ(accepted, "2026-06-01T10:00:00+00:00");

  // Dismissing changes the state and leaves the acceptance time as it was.
  ASSERT_TRUE(dismiss_tag(db_.db(), "e1"));
  EXPECT_EQ(tag_json(), R"({"tag_state":"dismissed"})");
  EXPECT_EQ(accepted_at(), accepted);

  db_.exec(R"(UPDATE entries SET tag_json = '{"suggested_destination":"work","confidence":0.8,)"
           R"("alternatives":["home"],"reasoning":"r"}' WHERE id = 'e2')");
  // The new destination takes the place of the old one at the front of the object, the untouched
  // keys keep their order, and tag_state, which was not there before, goes last. Setting a
  // destination also stamps the acceptance time.
  ASSERT_TRUE(set_tag_destination(db_.db(), "e2", "garden", "2026-06-01T11:00:00+00:00"));
  EXPECT_EQ(tag_json("e2"),
            R"({"suggested_destination":"garden","confidence":0.8,"alternatives":["home"],)"
            R"("reasoning":"r","tag_state":"manually_tagged"})");
  EXPECT_EQ(accepted_at("e2"), "2026-06-01T11:00:00+00:00");

  // Text that is no JSON object starts over from {}.
  for (const char* stored : {"{broken", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(stored);
    db_.exec("UPDATE entries SET tag_json = ? WHERE id = 'e1'", stored);
    ASSERT_TRUE(accept_tag(db_.db(), "e1", "2026-06-01T12:00:00+00:00"));
    EXPECT_EQ(tag_json(), R"({"tag_state":"accepted"})");
  }

  // An id that matches no entry must be reported, not pass as an update of zero rows.
  auto missing = accept_tag(db_.db(), "nope", "2026-06-01T12:00:00+00:00");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "entry nope not found");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

TEST_F(EntryTags, FrequenciesCountHeldTagsAndMarkSuggestionsOnly) {
  // Accepted and manually_tagged count as held; proposed and dismissed do not. So work is held
  // once by e1, and home twice.
  upsert("e1", "work", "accepted", "destination");
  upsert("e2", "work", "proposed");
  upsert("e1", "home", "manually_tagged");
  upsert("e2", "home", "accepted");
  upsert("e1", "idea", "proposed");
  upsert("e2", "idea", "dismissed");
  upsert("e2", "zebra", "dismissed");
  // An existing vocabulary row keeps its facet.
  upsert("e2", "work", "proposed", "other");

  auto frequencies = tag_frequencies(db_.db());
  ASSERT_TRUE(frequencies.has_value()) << frequencies.error().message();
  struct Expected {
    const char* value;
    int64_t count;
    bool suggested_only;
    std::optional<std::string> facet;
  } expected[] = {
      {"home", 2, false, std::nullopt},
      {"work", 1, false, "destination"},
      {"idea", 0, true, std::nullopt},
      {"zebra", 0, true, std::nullopt},
  };
  ASSERT_EQ(frequencies->size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].value);
    EXPECT_EQ((*frequencies)[i].tag_value, expected[i].value);
    EXPECT_EQ((*frequencies)[i].present_count, expected[i].count);
    EXPECT_EQ((*frequencies)[i].suggested_only, expected[i].suggested_only);
    EXPECT_EQ((*frequencies)[i].facet, expected[i].facet);
  }

  auto work = entry_ids_with_tag(db_.db(), "work");
  ASSERT_TRUE(work.has_value());
  // The proposal on e2 does not make it a holder of the tag.
  EXPECT_EQ(*work, std::vector<std::string>{"e1"});
  EXPECT_TRUE(entry_ids_with_tag(db_.db(), "idea").value().empty());

  ASSERT_TRUE(delete_entry_tag(db_.db(), "e1", "work"));
  EXPECT_TRUE(entry_ids_with_tag(db_.db(), "work").value().empty());
}

TEST_F(EntryTags, ReplaceIsAllOrNothing) {
  upsert("e1", "old", "accepted");
  const EntryTagRow good[] = {{"a", "accepted", "pellan", "t1"}, {"b", "proposed", "model", "t2"}};
  ASSERT_TRUE(replace_entry_tags(db_.db(), "e1", good));
  EXPECT_EQ(db_.scalar("SELECT group_concat(tag_value, ',') FROM (SELECT tag_value FROM entry_tag "
                       "WHERE entry_id = 'e1' ORDER BY tag_value)"),
            "a,b");

  // The same value twice for one entry is refused. The rows from the first replace must survive,
  // so removing the old rows and adding the new ones have to succeed or fail together.
  const EntryTagRow twice[] = {{"c", "accepted", "pellan", "t1"}, {"c", "proposed", "model", "t2"}};
  EXPECT_FALSE(replace_entry_tags(db_.db(), "e1", twice).has_value());
  EXPECT_EQ(db_.scalar("SELECT group_concat(tag_value, ',') FROM (SELECT tag_value FROM entry_tag "
                       "WHERE entry_id = 'e1' ORDER BY tag_value)"),
            "a,b");

  // An empty list is a valid replacement and clears the entry's tags.
  ASSERT_TRUE(replace_entry_tags(db_.db(), "e1", {}));
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM entry_tag WHERE entry_id = 'e1'"), "0");
}

// The winning row supplies the destination and the state. Rank comes first, so an accepted tag
// from January beats a proposal from February; within a rank the later time wins, and on equal
// times the later row. Times are compared as text, which makes 2026-03-01T00 greater than
// 2026-03-01.
TEST(DeriveTagJson, PicksByRankThenTimeThenListOrder) {
  using Rows = std::vector<EntryTag>;
  struct Case {
    const char* name;
    Rows rows;
    // Of the earlier JSON only a numeric confidence is carried over, written as a float: 1 becomes
    // 1.0. Text such as high is dropped, and an unparsable document is ignored.
    std::optional<std::string_view> prior;
    // No rows gives no value at all, even when the earlier JSON has a confidence. A dismissed row
    // on its own still yields an object.
    std::optional<std::string> expected;
  } cases[] = {
      {"no rows", {}, R"({"confidence":0.5})", std::nullopt},
      {"accepted beats a later proposal",
       {{"e", "a", "accepted", "pellan", "2026-01-01"}, {"e", "b", "proposed", "model", "2026-02-01"}},
       std::nullopt, R"({"suggested_destination":"a","tag_state":"accepted"})"},
      {"later of two accepted",
       {{"e", "a", "accepted", "pellan", "2026-03-01"}, {"e", "b", "accepted", "pellan", "2026-02-01"}},
       std::nullopt, R"({"suggested_destination":"a","tag_state":"accepted"})"},
      {"a text extending another is greater",
       {{"e", "a", "accepted", "pellan", "2026-03-01T00"}, {"e", "b", "accepted", "pellan", "2026-03-01"}},
       std::nullopt, R"({"suggested_destination":"a","tag_state":"accepted"})"},
      {"equal rank and time: later in the list",
       {{"e", "a", "manually_tagged", "pellan", "t"}, {"e", "b", "manually_tagged", "pellan", "t"}},
       std::nullopt, R"({"suggested_destination":"b","tag_state":"manually_tagged"})"},
      {"only dismissed", {{"e", "a", "dismissed", "pellan", "t"}}, std::nullopt,
       R"({"suggested_destination":"a","tag_state":"dismissed"})"},
      {"integer confidence kept as a float, other keys dropped",
       {{"e", "a", "proposed", "model", "t"}}, R"({"confidence":1,"reasoning":"r"})",
       R"({"suggested_destination":"a","tag_state":"proposed","confidence":1.0})"},
      {"text confidence dropped", {{"e", "a", "proposed", "model", "t"}},
       R"({"confidence":"high"})", R"({"suggested_destination":"a","tag_state":"proposed"})"},
      {"prior not JSON", {{"e", "a", "proposed", "model", "t"}}, "{oops",
       R"({"suggested_destination":"a","tag_state":"proposed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive_tag_json_from_entry_tags(c.rows, c.prior), c.expected);
  }
}

}  // namespace
}  // namespace voruduv_studio::store::entries
