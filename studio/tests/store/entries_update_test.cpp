/*
 * Exercises edits to stored entries at two levels: transformers that take the text of a JSON
 * column and return the new text, and functions that apply an edit to a database row. The
 * transformer tests compare whole output strings, so member order counts as well as content. The
 * fixture tests then run edits, deletion and the ledger-backed watch gestures against one inserted
 * entry, including ids that do not exist. The last test lets several threads edit the same rows
 * through pooled connections and expects no change to be lost.
 */
#include <gtest/gtest.h>

#include <thread>

#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/ledger.h"
#include "support/test_db.h"
#include "utils/time.h"

namespace voruduv_studio::store::entries {
namespace {

using testing::TestDb;

// Column text with every stored time replaced by T, so key order can be compared whole.
std::string without_times(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A quote that does not start a stored time is copied alone and the scan moves on by one
    // character, so a closing quote is later tried as an opening one. That does no harm, because
    // the text between two strings, such as a colon or a comma, does not parse as a time.
    size_t close = text[i] == '"' ? text.find('"', i + 1) : std::string::npos;
    if (close != std::string::npos) {
      std::string_view inner(text.data() + i + 1, close - i - 1);
      // Both conditions matter: a time written with Z instead of +00:00 stays in the output and
      // makes the comparison fail, so the stored form of the offset is checked too.
      if (inner.ends_with("+00:00") && utils::time::parse_rfc3339(inner).has_value()) {
        out += 'T';
        // Skips the closing quote as well, so the quoted time becomes a bare T. This is why the
        // expected texts hold "at":T, which is not valid JSON.
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Order rules pinned by the rows: a key that exists is overwritten where it stands, a new key is
// appended, and a removed key is replaced by the last one. Removing approval from present,
// approval, path, produced_at therefore gives present, produced_at, path. Output is written
// afresh, so the spaces in the "changes nothing" input disappear. Text that is not JSON acts like
// an empty object: clearing junk returns {}, while a release reports that t0_audio is not found.
TEST(TierTransformers, WriteKeysInOrderAndRefuseMissingMembers) {
  // In each row exactly one of output and error is set, and the loop picks its branch by testing
  // output.
  struct Case {
    const char* name;
    // Each lambda fixes the tier, state and event id, so that functions with different parameters
    // fit one table and only the column text varies.
    std::function<Result<std::string>(std::string_view)> apply;
    const char* input;
    const char* output;  // null: the call fails with `error`
    const char* error;
  } cases[] = {
      {"confirm appends approval", [](auto t) { return apply_tier_approval(t, "t2_punctuated", "confirmed", "ev1"); },
       R"({"t2_punctuated":{"present":true,"path":"t2.md"}})",
       R"({"t2_punctuated":{"present":true,"path":"t2.md","approval":{"state":"confirmed","at":T,"source_event":"ev1"}}})",
       nullptr},
      {"confirm again replaces the object in place",
       [](auto t) { return apply_tier_approval(t, "t1_transcript", "confirmed", "ev2"); },
       R"({"t1_transcript":{"approval":{"state":"old","extra":1},"present":true}})",
       R"({"t1_transcript":{"approval":{"state":"confirmed","at":T,"source_event":"ev2"},"present":true}})",
       nullptr},
      {"none removes by swapping the last key in",
       [](auto t) { return apply_tier_approval(t, "t3_structured", "none", "ev3"); },
       R"({"t3_structured":{"present":true,"approval":{"state":"confirmed"},"path":"t3.md","produced_at":"p"}})",
       R"({"t3_structured":{"present":true,"produced_at":"p","path":"t3.md"}})", nullptr},
      {"none without approval changes nothing",
       [](auto t) { return apply_tier_approval(t, "t3_structured", "none", "ev3"); },
       R"({ "t3_structured" : {"present":true} })", R"({"t3_structured":{"present":true}})",
       nullptr},
      {"unknown tier", [](auto t) { return apply_tier_approval(t, "t9_magic", "confirmed", "e"); },
       R"({"t1_transcript":{}})", nullptr, "tier t9_magic not found in tiers_json"},
      {"approval on a null member makes it an object",
       [](auto t) { return apply_tier_approval(t, "t4_tagged", "confirmed", "e"); },
       R"({"t4_tagged":null})",
       R"({"t4_tagged":{"approval":{"state":"confirmed","at":T,"source_event":"e"}}})", nullptr},
      {"release", [](auto t) { return apply_t0_released(t, "ev4"); },
       R"({"t0_audio":{"present":true},"t1_transcript":{"present":true}})",
       R"({"t0_audio":{"present":false,"path":null,"released_at":T,"source_event":"ev4"},"t1_transcript":{"present":true}})",
       nullptr},
      {"release without audio", [](auto t) { return apply_t0_released(t, "ev4"); }, "{}", nullptr,
       "t0_audio not found in tiers_json"},
      {"release of text that is not JSON", [](auto t) { return apply_t0_released(t, "ev4"); },
       "{broken", nullptr, "t0_audio not found in tiers_json"},
      {"reclaim authorization", [](auto t) { return apply_reclaim_authorized(t, "ev5"); },
       R"({"t0_audio":{"present":true}})",
       R"({"t0_audio":{"present":true,"reclaim_authorized":true,"reclaim_authorized_at":T,"reclaim_source_event":"ev5"}})",
       nullptr},
      {"clear junk adds both keys",
       [](auto t) -> Result<std::string> { return apply_clear_junk(t); },
       R"({"t1_transcript":{"present":true}})",
       R"({"t1_transcript":{"present":true,"junk_candidate":false,"junk_reason":null}})", nullptr},
      {"clear junk keeps places",
       [](auto t) -> Result<std::string> { return apply_clear_junk(t); },
       R"({"t1_transcript":{"junk_candidate":true,"junk_reason":"silence","path":"t1.txt"}})",
       R"({"t1_transcript":{"junk_candidate":false,"junk_reason":null,"path":"t1.txt"}})", nullptr},
      {"clear junk of text that is not JSON",
       [](auto t) -> Result<std::string> { return apply_clear_junk(t); }, "nope", "{}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.apply(c.input);
    if (c.output != nullptr) {
      // Stops before the dereference below, which would be undefined on a failed result. The
      // message is streamed only when the assertion fails, so error() is not touched on success.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // The times come from the clock at the moment of the call, so they are masked before
      // comparing.
      EXPECT_EQ(without_times(*result), c.output);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Ids need not be unique within a list. Both items with id x change, y between them keeps its
// state, and the unrelated smell_test member is carried over. The first x already has a null
// source_event, which is overwritten in place, while the last one gets the key appended. No time
// is written here, so the text is compared without masking.
TEST(EnrichmentTransformer, ChangesEveryMatchingItem) {
  const char* two =
      R"({"smell_test":{"verdict":"failure_mode"},"action_items":{"items":[)"
      R"({"id":"x","text":"a","state":"proposed","source_event":null},)"
      R"({"id":"y","state":"proposed"},{"id":"x","state":"proposed"}]}})";
  auto changed = apply_enrichment_state(two, "action_items", "x", "accepted", "ev");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(*changed,
            R"({"smell_test":{"verdict":"failure_mode"},"action_items":{"items":[)"
            R"({"id":"x","text":"a","state":"accepted","source_event":"ev"},)"
            R"({"id":"y","state":"proposed"},{"id":"x","state":"accepted","source_event":"ev"}]}})");

  // Two failures are told apart. An items list that is empty or lacks the id gives "item x not
  // found", while a missing kind, or items that is a string instead of a list, gives "has no
  // items".
  struct Case {
    const char* input;
    const char* error;
  } failures[] = {
      {R"({"action_items":{"items":[]}})", "item x not found in enrichment kind action_items"},
      {R"({"action_items":{"items":[{"id":"y"}]}})",
       "item x not found in enrichment kind action_items"},
      {R"({"action_items":{"items":"x"}})", "enrichment kind action_items has no items"},
      {R"({"smell_test":{}})", "enrichment kind action_items has no items"},
      {"{}", "enrichment kind action_items has no items"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.input);
    auto result = apply_enrichment_state(c.input, "action_items", "x", "denied", "ev");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Every test starts from its own database holding the single entry e1, so changes made in one test
// are not seen by another.
class EntryUpdates : public ::testing::Test {
 protected:
  void SetUp() override { db_.insert(TestDb::new_entry("e1", "2026-06-05T09:15:00+00:00")); }
  // SQL NULL is turned into the text NULL, which keeps it apart from an empty string in the
  // comparisons. The column name is joined into the statement because a bound parameter cannot
  // stand for an identifier, so callers pass literal names.
  std::string column(const char* name) {
    return db_.scalar(std::string("SELECT IFNULL(") + name + ", 'NULL') FROM entries WHERE id = 'e1'");
  }
  TestDb db_;
};

TEST_F(EntryUpdates, SingleColumnsStampUpdatedAtAndIgnoreUnknownIds) {
  std::string before = column("updated_at");
  ASSERT_TRUE(set_star(db_.db(), "e1", true).has_value());
  EXPECT_EQ(column("is_starred"), "1");
  // Holds because the inserted entry carries an updated_at other than the current time.
  EXPECT_NE(column("updated_at"), before);
  EXPECT_TRUE(column("updated_at").ends_with("+00:00"));
  // An empty optional stores SQL NULL, a third state besides starred and not starred.
  ASSERT_TRUE(set_star(db_.db(), "e1", std::nullopt).has_value());
  EXPECT_EQ(column("is_starred"), "NULL");
  ASSERT_TRUE(set_watch_state(db_.db(), "e1", "stood_down").has_value());
  // The state is set first, so that the NULL read next comes from this call and not from the
  // column's starting value.
  ASSERT_TRUE(set_watch_state(db_.db(), "e1", std::nullopt).has_value());
  EXPECT_EQ(column("watch_state"), "NULL");
  ASSERT_TRUE(set_error(db_.db(), "e1", "boom").has_value());
  EXPECT_EQ(column("error"), "boom");
  ASSERT_TRUE(set_body_tier_pin(db_.db(), "e1", "t1").has_value());
  EXPECT_EQ(column("body_tier_pin"), "t1");
  ASSERT_TRUE(update_audio_path(db_.db(), "e1", "entries/x/audio.ogg").has_value());
  EXPECT_EQ(column("audio_path"), "entries/x/audio.ogg");
  ASSERT_TRUE(update_enrichments(db_.db(), "e1", std::nullopt).has_value());
  EXPECT_EQ(column("enrichments_json"), "NULL");

  // Replacing a whole column for an unknown id succeeds although no row matches. A tier approval
  // has to build on the stored text, so for the same id it reports kNotFound.
  EXPECT_TRUE(update_tiers(db_.db(), "nobody", "{}").has_value());
  auto missing = set_tier_approval(db_.db(), "nobody", "t1_transcript", "confirmed", "ev");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "entry nobody not found");
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
}

// The edits run one after the other on the same tiers_json, and each must build on the text stored
// by the one before.
TEST_F(EntryUpdates, ReadModifyWriteEditsTheStoredColumn) {
  ASSERT_TRUE(set_tier_approval(db_.db(), "e1", "t1_transcript", "confirmed", "ev1").has_value());
  ASSERT_TRUE(set_reclaim_authorized(db_.db(), "e1", "ev2").has_value());
  ASSERT_TRUE(set_t0_released(db_.db(), "e1", "ev3").has_value());
  Json tiers = parse_or_empty(column("tiers_json"));
  EXPECT_EQ(approval_state(tiers, kT1Transcript), "confirmed");
  EXPECT_FALSE(audio_present(tiers));
  // The event id of the reclaim step survives the later release, which shows that the release
  // changes members of t0_audio and does not replace the whole object.
  EXPECT_EQ(tiers[kT0Audio]["reclaim_source_event"], "ev2");

  auto unknown_tier = set_tier_approval(db_.db(), "e1", "t7", "confirmed", "ev");
  ASSERT_FALSE(unknown_tier.has_value());
  EXPECT_EQ(unknown_tier.error().message(), "tier t7 not found in tiers_json");

  // The enrichments column is NULL here and is handled like an empty object, so the call fails for
  // want of items and not for want of a row.
  auto no_items = set_enrichment_item_state(db_.db(), "e1", "action_items", "i", "accepted", "e");
  ASSERT_FALSE(no_items.has_value());
  EXPECT_EQ(no_items.error().message(), "enrichment kind action_items has no items");
  // A refused edit must leave the column as it was and end its transaction. One left open would
  // carry over into later work on this connection.
  EXPECT_EQ(column("enrichments_json"), "NULL");
  EXPECT_FALSE(db_.db().in_transaction());
}

// The result has two layers: the outer one tells whether the database call worked, the inner
// optional whether there was a row to delete. When there was, the pair holds the entry's time and
// its audio path.
TEST_F(EntryUpdates, DeleteReturnsWhereTheEntryLived) {
  auto removed = delete_entry(db_.db(), "e1");
  ASSERT_TRUE(removed.has_value());
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->first, "2026-06-05T09:15:00+00:00");
  EXPECT_EQ((*removed)->second, "staging/e1/audio.ogg");
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM entries"), "0");
  // Deleting an id that is already gone is a success with an empty optional, so a repeated delete
  // is not an error.
  auto again = delete_entry(db_.db(), "e1");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST_F(EntryUpdates, WatchGesturesWriteTheLedgerFirst) {
  auto missing_dir = db_.dir() / "entries/2026/06/05/e1";
  // The entry's directory does not exist yet, so the ledger cannot be opened. The column must then
  // stay NULL, since otherwise the database would show a gesture that the ledger lacks.
  auto refused = record_stood_down(db_.db(), "e1", missing_dir, "studio");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("opening ledger at "));
  EXPECT_EQ(column("watch_state"), "NULL");

  // Creating the directory is enough: the ledger file itself comes into being with the first
  // recorded gesture.
  std::filesystem::create_directories(missing_dir);
  ASSERT_TRUE(record_stood_down(db_.db(), "e1", missing_dir, "dev").has_value());
  EXPECT_EQ(column("watch_state"), "stood_down");
  ASSERT_TRUE(record_called_to_watch(db_.db(), "e1", missing_dir, "dev").has_value());
  EXPECT_EQ(column("watch_state"), "on_watch");
  auto events = ledger::read(missing_dir).value();
  // Exactly two events, so the refused attempt left no trace, and they are read back in the order
  // they were recorded.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].verb, "stood_down");
  // The actor is not taken from the arguments. The last argument of the call is what ends up in
  // device_id.
  EXPECT_EQ(events[0].actor, "pellan");
  EXPECT_EQ(events[1].verb, "called_to_watch");
  EXPECT_EQ(events[1].device_id, "dev");
}

// Writers on separate connections editing one JSON column of the same entries: every change must
// survive, which needs each read-modify-write to re-read inside its write transaction.
TEST(ConcurrentEdits, KeepEveryWritersChange) {
  TestDb db;
  constexpr int kEntries = 30;
  const std::string items =
      R"({"action_items":{"items":[{"id":"a","state":"proposed"},{"id":"b","state":"proposed"}]}})";
  for (int i = 0; i < kEntries; ++i) {
    auto entry = TestDb::new_entry("e" + std::to_string(i), "2026-06-05T09:15:00+00:00");
    db.insert(entry);
    // Both items are proposed in every entry, so each final state checked below must come from one
    // of the writers.
    db.exec("UPDATE entries SET enrichments_json = ? WHERE id = ?", items, entry.id);
  }
  using Edit = std::function<Status(Connection&, const std::string&)>;
  // The first three edits change tiers_json and the last two change enrichments_json. Writers of
  // the same column collide on each entry, and a writer saving text it read too early would wipe
  // out a neighbour's key.
  const Edit edits[] = {
      [](Connection& c, const std::string& id) {
        return set_tier_approval(c, id, "t1_transcript", "confirmed", "ev");
      },
      [](Connection& c, const std::string& id) {
        return set_tier_approval(c, id, "t2_punctuated", "confirmed", "ev");
      },
      [](Connection& c, const std::string& id) { return set_reclaim_authorized(c, id, "ev"); },
      [](Connection& c, const std::string& id) {
        return set_enrichment_item_state(c, id, "action_items", "a", "accepted", "ev");
      },
      [](Connection& c, const std::string& id) {
        return set_enrichment_item_state(c, id, "action_items", "b", "denied", "ev");
      },
  };
  std::vector<std::thread> writers;
  // One slot for each thread, allocated before any thread starts. No two threads write the same
  // string and the vector does not grow, so no lock is needed.
  std::vector<std::string> failures(std::size(edits));
  for (size_t w = 0; w < std::size(edits); ++w) {
    // The index is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid because all threads are joined before the test ends.
    writers.emplace_back([&, w] {
      // Each thread holds its own connection until its function returns, so the writers really
      // compete in the database and do not share one handle.
      auto lease = db.pool().checkout();
      if (!lease) {
        failures[w] = lease.error().message();
        return;
      }
      // Stops at the first failure, which keeps that message from being overwritten by a later
      // one.
      for (int i = 0; i < kEntries && failures[w].empty(); ++i) {
        if (auto done = edits[w](**lease, "e" + std::to_string(i)); !done) {
          failures[w] = done.error().message();
        }
      }
    });
  }
  // Joining comes first: the messages and the rows may only be read once no thread can still write
  // them.
  for (auto& writer : writers) writer.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");

  for (int i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    // The first value() unwraps the call's result, the second the optional row, and either throws
    // if it is empty.
    auto entry = get_by_id(db.db(), "e" + std::to_string(i)).value().value();
    Json tiers = parse_or_empty(entry.tiers_json);
    EXPECT_EQ(approval_state(tiers, kT1Transcript), "confirmed");
    EXPECT_EQ(approval_state(tiers, kT2Punctuated), "confirmed");
    EXPECT_EQ(tiers[kT0Audio].value("reclaim_authorized", false), true);
    Json enrichments = parse_or_empty(entry.enrichments_json.value_or("{}"));
    EXPECT_EQ(enrichments["action_items"]["items"][0]["state"], "accepted");
    EXPECT_EQ(enrichments["action_items"]["items"][1]["state"], "denied");
  }
}

}  // namespace
}  // namespace voruduv_studio::store::entries
