/*
 * Sends the gestures a person makes on an entry (star, watch, strike, triage) to a running studio
 * and checks each in up to three places: the HTTP answer, the database and the entry's ledger
 * file. Entries come either from a real upload, which also leaves a staged file and a job, or from
 * a directly seeded row where those would get in the way. The last test holds the database lock
 * from outside and sends several gestures at once, to show that a refused gesture writes no ledger
 * line.
 */
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/entries_fixture.h"
#include "store/ledger.h"
#include "store/search.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;
using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00+00:00";

// Lists only the top level. The error code overload makes a missing directory give an empty set
// where the plain one would throw.
std::set<std::string> children(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& child : fs::directory_iterator(dir, ec))
    names.insert(child.path().filename());
  return names;
}

class GesturesTest : public EntriesApiTest {
 protected:
  std::string star_path(const std::string& id) { return "/entries/" + id + "/star"; }
  std::string watch_path(const std::string& id) { return "/entries/" + id + "/watch"; }
  // The column name is joined into the SQL because a name cannot be bound as a parameter. COALESCE
  // turns a null into the text NULL, so a never-set star can be told from a cleared one, "0".
  std::string column(const char* name, const std::string& id) {
    return scalar(std::string("SELECT COALESCE(") + name + ", 'NULL') FROM entries WHERE id = ?",
                  id);
  }
};

TEST_F(GesturesTest, StarAndWatchRefuseBadBodiesBeforeAnyLookup) {
  // No row exists for this id, so a 422 in the table below can only mean that the body was judged
  // before the lookup.
  const std::string ghost = utils::new_uuid_v4();
  const std::string star = "expected {\"value\": true | false}";
  const std::string watch = "; expected stand_down|call_to_watch";
  // Only a JSON boolean will do for a star: the string "true", 1 and null are all refused. The
  // watch error repeats the action it was given, and a missing or non-string action is shown as
  // empty.
  struct Case {
    std::string path;
    const char* body;
    std::string error;
  } cases[] = {
      {star_path(ghost), "{}", star},
      {star_path(ghost), R"({"value":"true"})", star},
      {star_path(ghost), R"({"value":1})", star},
      {star_path(ghost), R"({"value":null})", star},
      {star_path(ghost), "[true]", star},
      {watch_path(ghost), "{}", "unknown action: " + watch},
      {watch_path(ghost), R"({"action":"STAND_DOWN"})", "unknown action: STAND_DOWN" + watch},
      {watch_path(ghost), R"({"action":7})", "unknown action: " + watch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    expect_error(patch(c.path, c.body), 422, c.error);
  }
  // With a valid body the lookup decides, and a malformed id is just as unknown as a well-formed
  // one: 404 for each.
  for (const std::string& id : {ghost, std::string("not-a-uuid"), std::string("ABC")}) {
    SCOPED_TRACE(id);
    expect_error(patch(star_path(id), R"({"value":true})"), 404, "entry not found");
    expect_error(patch(watch_path(id), R"({"action":"stand_down"})"), 404, "entry not found");
    expect_error(del("/entries/" + id), 404, "entry not found");
  }
}

// An uploaded entry whose transcription failed has no directory: each gesture creates it.
TEST_F(GesturesTest, StarAndWatchRecordTheirEventsFirstOnAnUploadedEntry) {
  auto e = upload(kStardate);
  // Clearing a star that was never set is still recorded: the column goes from null to 0 and the
  // ledger gets its line.
  auto reply = patch(star_path(e.id), R"({"value":false})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, R"({"uuid":")" + e.id + R"(","star":false})");
  EXPECT_EQ(column("is_starred", e.id), "0");

  reply = patch(watch_path(e.id), R"({"action":"stand_down"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"uuid":")" + e.id + R"(","watch_state":"stood_down"})");
  EXPECT_EQ(column("watch_state", e.id), "stood_down");
  reply = patch(watch_path(e.id), R"({"action":"call_to_watch"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"uuid":")" + e.id + R"(","watch_state":"on_watch"})");

  // One line for each of the three gestures, in the order they were sent. Only the star needs
  // data, because its verb is the same for true and false, while the watch verbs carry the
  // direction themselves.
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].verb, "starred");
  EXPECT_EQ(events[0].actor, "pellan");
  EXPECT_EQ(events[0].device_id, "studio");
  EXPECT_EQ(utils::json::dump(*events[0].data), R"({"value":false})");
  EXPECT_EQ(events[1].verb, "stood_down");
  EXPECT_FALSE(events[1].data.has_value());
  EXPECT_EQ(events[2].verb, "called_to_watch");
}

TEST_F(GesturesTest, StrikeKeepsOnlyTheScar) {
  auto e = upload(kStardate);
  write_entry_file(e, "t1.txt", "walking by the river");
  // A nested file makes sure the strike removes whole directories and not just the files at the
  // top.
  fs::create_directories(dir_of(e) / "sub");
  write_entry_file(e, "sub/t2.md", "walking");
  // Set in the database directly, so it adds no ledger line to the three counted at the end.
  exec("UPDATE entries SET is_starred = 1 WHERE id = ?", e.id);
  ASSERT_TRUE(
      store::search::reindex_entry(db(), e.id, "walking by the river", std::nullopt, std::nullopt));
  // The entry must be findable now, or the empty search after the strike would prove nothing.
  auto found = get("/entries/search?q=river");
  ASSERT_EQ(body_of(found)["entries"].size(), 1u) << found->body;

  auto reply = del("/entries/" + e.id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(children(dir_of(e)), std::set<std::string>{"ledger.jsonl"});
  // The column helper still finds a row, so the strike keeps the entry and only clears its star.
  EXPECT_EQ(column("is_starred", e.id), "NULL");
  // Kept for comparison after the second strike, which must not move the time of the first.
  const std::string struck_at = scalar("SELECT struck_at FROM struck_entries WHERE uuid = ?", e.id);
  EXPECT_FALSE(struck_at.empty());

  // A struck entry answers 410 and not 404, so a client can tell a deliberate deletion from an
  // unknown id.
  expect_error(get("/entries/" + e.id), 410, "entry was deliberately deleted");
  EXPECT_TRUE(body_of(get("/entries/search?q=river"))["entries"].empty());
  EXPECT_TRUE(body_of(get("/entries"))["entries"].empty());
  expect_error(patch(watch_path(e.id), R"({"action":"stand_down"})"), 410,
               "entry was deliberately deleted");
  // The action is checked before the tombstone.
  expect_error(patch(watch_path(e.id), R"({"action":"x"})"), 422,
               "unknown action: x; expected stand_down|call_to_watch");

  // Star and a second strike still act on the kept row.
  reply = patch(star_path(e.id), R"({"value":true})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Striking again succeeds and adds another ledger line, but the tombstone keeps its original
  // time.
  reply = del("/entries/" + e.id);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204);
  EXPECT_EQ(scalar("SELECT struck_at FROM struck_entries WHERE uuid = ?", e.id), struck_at);
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].verb, "struck");
  EXPECT_EQ(events[1].verb, "starred");
  EXPECT_EQ(events[2].verb, "struck");
}

class TriageTest : public EntriesApiTest {
 protected:
  // Joins status and body into one string, so a single comparison covers both. A missing reply
  // gives an empty string, which matches no expected answer.
  std::string triage(const std::string& id, const std::string& action) {
    auto reply = patch("/entries/" + id + "/triage", R"({"action":")" + action + R"("})");
    EXPECT_TRUE(reply);
    return reply ? std::to_string(reply->status) + " " + reply->body : "";
  }
};

TEST_F(TriageTest, ConfirmJunkLeavesNothingButTheTombstone) {
  auto e = upload(kStardate);
  write_entry_file(e, "t1.txt", "um");
  // Together with the search index below and the job from the upload, this gives the entry
  // something in each table that must end up empty.
  exec(
      "INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, 'work', "
      "'accepted', 'pellan', 't')",
      e.id);
  ASSERT_TRUE(store::search::reindex_entry(db(), e.id, "um", std::nullopt, std::nullopt));
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM jobs WHERE entry_id = ?", e.id), "1");

  EXPECT_EQ(
      triage(e.id, "confirm_junk"),
      "200 " + utils::json::dump(Json::object({{"uuid", e.id}, {"status", "confirmed_junk"}})));
  // Whole tables are counted, which works because this is the only entry in the database.
  for (const char* table : {"entries", "jobs", "entry_tag", "entries_fts"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table), "0");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM struck_entries WHERE uuid = ?", e.id), "1");
  // Unlike a strike, confirmed junk leaves no ledger behind: the entry's directory and its staged
  // audio both go.
  EXPECT_FALSE(fs::exists(dir_of(e)));
  EXPECT_FALSE(fs::exists(studio.data_root() / "staging" / e.id));

  // With the row gone, triage and star find nothing and answer 404. Watch looks at the tombstone,
  // so it still answers 410.
  EXPECT_EQ(triage(e.id, "confirm_junk"), R"(404 {"error":"entry not found"})");
  expect_error(patch("/entries/" + e.id + "/star", R"({"value":true})"), 404, "entry not found");
  expect_error(patch("/entries/" + e.id + "/watch", R"({"action":"stand_down"})"), 410,
               "entry was deliberately deleted");
  // The action is matched by exact case and judged before the lookup, so an unknown id gets 422
  // here.
  expect_error(patch("/entries/" + utils::new_uuid_v4() + "/triage", R"({"action":"Keep_anyway"})"),
               422, "unknown action: Keep_anyway; expected confirm_junk|keep_anyway");
  expect_error(patch("/entries/x/triage", "{}"), 422,
               "unknown action: ; expected confirm_junk|keep_anyway");
}

TEST_F(TriageTest, KeepAnywayClearsTheMarkAndQueuesNothingWithoutTheModel) {
  auto e = entry(kStardate);
  // The unrelated field x is there to show that clearing the mark edits the stored JSON in place:
  // junk_candidate becomes false, junk_reason null, and everything else keeps its value and order.
  e.tiers_json = R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,)"
                 R"("junk_candidate":true,"junk_reason":"empty","x":1}})";
  seed(e);
  EXPECT_EQ(triage(e.id, "keep_anyway"),
            "200 " + utils::json::dump(Json::object({{"uuid", e.id}, {"status", "kept"}})));
  EXPECT_EQ(scalar("SELECT tiers_json FROM entries WHERE id = ?", e.id),
            R"({"t0_audio":{"present":true},"t1_transcript":{"present":true,)"
            R"("junk_candidate":false,"junk_reason":null,"x":1}})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].verb, "keep_anyway");
}

class TriageWithModelTest : public TriageTest {
 protected:
  // The fixture calls this before it starts the process, the only point at which the setting can
  // take effect.
  void configure(StudioProcess& process) override { process.llm_enabled = true; }
};

TEST_F(TriageWithModelTest, KeepAnywayQueuesOneCleanT2) {
  auto e = entry(kStardate);
  seed(e);
  EXPECT_EQ(triage(e.id, "keep_anyway").substr(0, 3), "200");
  // group_concat would give a comma-separated list for several jobs, so this one comparison checks
  // both the stage and that there is a single job.
  EXPECT_EQ(scalar("SELECT group_concat(stage) FROM jobs WHERE entry_id = ?", e.id), "clean_t2");
}

// A gesture that meets a database held by another writer past the busy time-out is refused with
// 503 and leaves no ledger line another studio could read; the same gestures later each leave
// exactly one line, and what the studio shows is what a merge of that ledger gives.
// Each refusal waits out the busy time-out under the merge lock, one after another.
class SlowGesturesBusyTest : public GesturesTest {};

TEST_F(SlowGesturesBusyTest, AGestureRefusedForABusyDatabaseLeavesNoLedgerLine) {
  // Seeded and not uploaded, so no transcription job of this entry competes for the database. It
  // has to come before the local string named entry, which hides the fixture's function from there
  // on.
  const std::string id = seed(entry(kStardate));
  const fs::path dir = fsroot::entry_dir(*fsroot::EntryKey::parse(id, kStardate), studio.data_root());
  const std::string entry = "/entries/" + id;
  // The order matters for the second, one-by-one round: the strike comes last because a struck
  // entry would refuse the watch gesture with 410.
  struct Gesture {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
  } gestures[] = {
      {"star", "PATCH", entry + "/star", R"({"value":true})"},
      {"watch", "PATCH", entry + "/watch", R"({"action":"stand_down"})"},
      {"tag", "PATCH", entry + "/tag", R"({"action":"set","tag_value":"ideas"})"},
      {"confirm", "PATCH", entry + "/confirm", R"({"action":"confirm","tier":"t1_transcript"})"},
      {"hand", "PATCH", entry + "/hand", R"({"tier":"t1_transcript","corrected_body":"fixed"})"},
      {"strike", "DELETE", entry, ""},
  };
  // Each call gets its own client, since the calls run on several threads. The refusals wait one
  // behind another, so the last answer takes about as long as all the waits together, and the read
  // time-out has to leave room for that.
  auto send = [&](const Gesture& g) {
    auto client = studio.client();
    client.set_read_timeout(std::chrono::seconds(60));
    return g.method == "DELETE"
               ? client.Delete(g.path, StudioProcess::token_header())
               : client.Patch(g.path, StudioProcess::token_header(), g.body, "application/json");
  };

  // Taken on the test's own connection and held until the ROLLBACK, so the studio's writes meet a
  // lock that outlasts their busy time-out.
  exec("BEGIN EXCLUSIVE");
  // Status 0 remains when no reply came, and fails the 503 check.
  struct Answer {
    int status = 0;
    std::string retry_after;
    std::string body;
  };
  // Sized before the threads start: each one writes only its own slot, so no lock is needed and
  // nothing is reallocated under them.
  std::vector<Answer> replies(std::size(gestures));
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(gestures); ++i) {
      // The index is captured by value because the loop changes it while the threads run. The rest
      // is shared by reference and outlives them.
      threads.emplace_back([&, i] {
        auto reply = send(gestures[i]);
        if (reply) replies[i] = {reply->status, reply->get_header_value("Retry-After"), reply->body};
      });
    }
    // All answers must be in before the lock is released, or a late gesture could still get
    // through and write its line.
    for (auto& thread : threads) thread.join();
  }
  exec("ROLLBACK");
  for (size_t i = 0; i < std::size(gestures); ++i) {
    SCOPED_TRACE(gestures[i].name);
    EXPECT_EQ(replies[i].status, 503) << replies[i].body;
    EXPECT_EQ(replies[i].retry_after, "2");
  }
  auto held = store::ledger::read(dir);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(held->empty()) << "a refused gesture left " << held->size() << " ledger lines";
  // Neither the star nor the tombstone may have been written, so database and ledger agree that
  // nothing happened.
  EXPECT_EQ(column("is_starred", id), "NULL");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM struck_entries WHERE uuid = ?", id), "0");

  // Sent one at a time, so the ledger order is fixed and can be compared as a list.
  for (const auto& g : gestures) {
    SCOPED_TRACE(g.name);
    auto reply = send(g);
    ASSERT_TRUE(reply);
    EXPECT_LT(reply->status, 300) << reply->body;
  }
  std::vector<std::string> verbs;
  // Held in a named variable so that the events outlive the loop that reads their verbs.
  const auto written = store::ledger::read(dir).value();
  for (const auto& event : written) verbs.push_back(event.verb);
  // Exactly six verbs for six gestures. A line left over from the refused round would show up here
  // as a duplicate.
  EXPECT_EQ(verbs, (std::vector<std::string>{"starred", "stood_down", "tag_accepted", "confirmed",
                                             "hand_laid", "struck"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM struck_entries WHERE uuid = ?", id), "1");
}

}  // namespace
}  // namespace voruduv_studio::testing
