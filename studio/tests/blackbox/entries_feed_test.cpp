/*
 * Runs a real studio and checks its /feed and /tags answers over HTTP, while rows are written
 * straight into the same database through the fixture's own connection. The feed tests append to
 * the activity log, fetch pages through one helper that demands a 200, and follow the next_before
 * mark backwards through the ids. The failure checks drop the table a route reads, then expect a
 * plain 500 for the client and the cause in the studio's log.
 */
#include <gtest/gtest.h>

#include <string>

#include "blackbox/entries_fixture.h"
#include "entry_notifier.h"
#include "store/activity_log.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/text.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class Feed : public EntriesApiTest {
 protected:
  // `count` events of kind "entry-arrived", ids 1..count, in one transaction.
  void record(int count) {
    // One commit covers the whole batch, so the studio's own connection sees all of its rows or
    // none.
    exec("BEGIN");
    for (int i = 1; i <= count; ++i) {
      // The times restart with each call while the ids go on. After calls of 100 and 450, event
      // 101 has the same time as event 1, so the page marks asserted later hold only if pages are
      // ordered by id and not by time.
      auto done = store::activity_log::append(db(), "entry-arrived", 1'700'000'000'000 + i,
                                              std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt);
      ASSERT_TRUE(done.has_value()) << done.error().message();
    }
    exec("COMMIT");
  }

  // A missing reply counts as status 0, so it fails the check with the query shown instead of
  // dereferencing an empty result.
  Json page(const std::string& query) {
    auto reply = get("/feed" + query);
    EXPECT_EQ(reply ? reply->status : 0, 200) << query;
    return body_of(reply);
  }
};

TEST_F(Feed, AnEmptyLogIsAnEmptyPage) {
  // Comparing the dumped text also requires next_before to be there as an explicit null.
  EXPECT_EQ(utils::json::dump(page("")), R"({"events":[],"next_before":null})");
}

TEST_F(Feed, PagesBackwardsWithClampedLimitsAndAMarkOnlyOnAFullPage) {
  // Exactly one default page. It is full, so it carries the mark 1 although nothing older exists,
  // and the client learns of the end from the empty page that follows.
  record(100);
  Json first = page("");
  ASSERT_EQ(first["events"].size(), 100u);
  EXPECT_EQ(first["events"][0]["id"], 100);
  EXPECT_EQ(first["next_before"], 1);
  Json after_last = page("?before=1");
  EXPECT_EQ(utils::json::dump(after_last), R"({"events":[],"next_before":null})");

  record(450);  // ids 101..550
  // The limit is held within 1..500 and falls back to 100 when it is not a number: 500 events down
  // from 550 end at 51, and 100 end at 451. The before bound is exclusive: before=30 leaves ids
  // 29..1, fewer than the 50 asked for, hence no mark, while before=41 with limit 40 is filled
  // exactly by 40..1 and is marked 1.
  struct Case {
    std::string query;
    size_t events;
    int newest;
    Json next_before;
  } cases[] = {
      {"?limit=0", 1, 550, 550},
      {"?limit=-5", 1, 550, 550},
      {"?limit=1000", 500, 550, 51},
      {"?limit=abc", 100, 550, 451},
      {"?before=abc", 100, 550, 451},
      {"?before=99999999999", 100, 550, 451},
      {"?before=30&limit=50", 29, 29, Json()},
      {"?before=41&limit=40", 40, 40, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Json p = page(c.query);
    ASSERT_EQ(p["events"].size(), c.events);
    EXPECT_EQ(p["events"][0]["id"], c.newest);
    EXPECT_EQ(p["next_before"], c.next_before);
  }
}

TEST_F(Feed, EveryEventCarriesThisStudioAsDestinationAndItsSourceByNodeKind) {
  // The studio keeps its id in this file, and it is trimmed because the feed reports it without
  // surrounding whitespace.
  auto studio_id = utils::files::read_file(studio.data_root() / "studio_id.txt");
  ASSERT_TRUE(studio_id.has_value());
  std::string id(utils::text::trim(*studio_id));
  auto append = [&](const char* kind, std::optional<std::string> uuid,
                    std::optional<std::string> source, std::optional<std::string> node_kind) {
    auto done = store::activity_log::append(db(), kind, 1'700'000'000'000, uuid, std::nullopt,
                                            source, node_kind);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  };
  append("tier-complete", "e-1", "phone-7", "phone");
  append("fleet-synced", std::nullopt, "studio-9", "studio");
  // A source without a node kind cannot be described as a device, so this event must come out with
  // no source at all.
  append("log-cleared", std::nullopt, "half", std::nullopt);

  Json events = page("")["events"];
  ASSERT_EQ(events.size(), 3u);
  // Expected callsigns come from the same DeviceRef functions, so the test ties the feed to them
  // without fixing any callsign text.
  auto dest = entry_notifier::DeviceRef::studio(id);
  for (const auto& event : events) {
    EXPECT_EQ(event["dest"]["device_id"], id);
    EXPECT_EQ(event["dest"]["node_kind"], "studio");
    EXPECT_EQ(event["dest"]["callsign"], dest.callsign);
  }
  // Pages run newest first, so index 0 is the last append and index 2 the first.
  EXPECT_FALSE(events[0].contains("source"));
  EXPECT_EQ(events[1]["source"]["node_kind"], "studio");
  EXPECT_EQ(events[1]["source"]["callsign"], entry_notifier::DeviceRef::studio("studio-9").callsign);
  EXPECT_EQ(events[2]["source"]["node_kind"], "phone");
  EXPECT_EQ(events[2]["source"]["callsign"], entry_notifier::DeviceRef::phone("phone-7").callsign);
  EXPECT_EQ(events[2]["uuid"], "e-1");
}

TEST_F(Feed, ADatabaseFailureIsA500AndIsLogged) {
  exec("DROP TABLE activity_log");
  auto reply = get("/feed");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error":"internal server error"})");
  EXPECT_TRUE(studio.wait_for_log("feed: reading activity_log page"));
}

TEST_F(Feed, TagsAreCountedByHoldingEntriesThenOrderedByValue) {
  EXPECT_EQ(body_of(get("/tags")).dump(), R"({"tags":[]})");
  std::string a = seed(entry("2026-06-01T10:00:00Z"));
  std::string b = seed(entry("2026-06-02T10:00:00Z"));
  // Writes the row directly, so the test can set any state without going through the tagging
  // route.
  auto tag = [&](const std::string& id, const std::string& value, const std::string& state) {
    exec("INSERT INTO entry_tag (entry_id, tag_value, state, source, ts) VALUES (?, ?, ?, ?, ?)",
         id, value, state, std::string("pellan"), std::string("2026-06-03T10:00:00Z"));
  };
  // Accepted and manually tagged rows both count, giving garden 2. A proposed row does not, so
  // cellar is listed with 0 and suggested_only. Attic and attic stay separate values, and their
  // tie at 1 is settled with upper case first.
  tag(a, "garden", "accepted");
  tag(b, "garden", "manually_tagged");
  tag(a, "Attic", "accepted");
  tag(a, "attic", "accepted");
  tag(b, "cellar", "proposed");
  // Only garden gets a row in the tag table, so the other values must still be listed, with a null
  // facet.
  exec("INSERT INTO tag (value, facet, first_seen) VALUES (?, ?, ?)", std::string("garden"),
       std::string("place"), std::string("2026-06-03T10:00:00Z"));
  EXPECT_EQ(body_of(get("/tags")).dump(),
            R"({"tags":[{"value":"garden","count":2,"facet":"place","suggested_only":false},)"
            R"({"value":"Attic","count":1,"facet":null,"suggested_only":false},)"
            R"({"value":"attic","count":1,"facet":null,"suggested_only":false},)"
            R"({"value":"cellar","count":0,"facet":null,"suggested_only":true}]})");
  exec("DROP TABLE entry_tag");
  auto reply = get("/tags");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(studio.wait_for_log("tag_frequencies: "));
}

}  // namespace
}  // namespace voruduv_studio::testing
