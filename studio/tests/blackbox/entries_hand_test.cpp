/*
 * Sends PATCH requests that lay a corrected body on one tier of an entry, then checks what they
 * leave behind. A test seeds its own row, builds the JSON with hand_body, and reads the effects
 * back through the reply, the pin column, the entry's directory, the ledger or a search.
 * Well-formed JSON with bad content must give 422 and unparsable JSON 400. The last fixture
 * changes the studio's configuration before the same request.
 */
#include <gtest/gtest.h>

#include "utils/sha256.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/entries_fixture.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

constexpr const char* kStardate = "2026-06-05T09:15:00Z";
// Follows the quoted tier in the refusal. With no usable tier the quoted part is empty, so the
// full message reads "unknown tier: ; expected ...".
constexpr const char* kTierMessage = "; expected t1_transcript|t2_punctuated|t3_structured";

std::string hand_body(std::string_view tier, std::string_view body) {
  return utils::json::dump(Json::object({{"tier", tier}, {"corrected_body", body}}));
}

// The count is of pieces, not bytes: a two-byte "é" repeated 65536 times gives 131072 bytes.
std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

class HandTest : public EntriesApiTest {
 protected:
  // The coalesce turns an SQL NULL into the text "null", so an unpinned row can be compared like a
  // pinned one.
  std::string pin_of(const std::string& id) {
    return scalar("SELECT coalesce(body_tier_pin, 'null') FROM entries WHERE id = ?", id);
  }
  std::string hand_path(const std::string& id) { return "/entries/" + id + "/hand"; }
};

// Cases with both fields wrong expect the tier message, which fixes the order of the checks. A
// value of the wrong type counts as missing, a JSON array or bare string is refused for its tier,
// and tier names are case-sensitive.
TEST_F(HandTest, RefusesTierFirstThenTheBodyAndWritesNothing) {
  auto e = entry(kStardate);
  seed(e);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", std::string("unknown tier: ") + kTierMessage},
      {R"({"corrected_body":""})", std::string("unknown tier: ") + kTierMessage},
      {R"({"tier":3,"corrected_body":"x"})", std::string("unknown tier: ") + kTierMessage},
      {R"(["t1_transcript","x"])", std::string("unknown tier: ") + kTierMessage},
      {R"("t1_transcript")", std::string("unknown tier: ") + kTierMessage},
      {hand_body("T1_TRANSCRIPT", "x"), std::string("unknown tier: T1_TRANSCRIPT") + kTierMessage},
      {hand_body("t4_tagged", "x"), std::string("unknown tier: t4_tagged") + kTierMessage},
      {R"({"tier":"t1_transcript"})", "corrected_body is required"},
      {hand_body("t1_transcript", ""), "corrected_body is required"},
      {R"({"tier":"t1_transcript","corrected_body":7})", "corrected_body is required"},
      {hand_body("t2_punctuated", std::string(131073, 'a')), "corrected_body exceeds 128 KB limit"},
      // 65537 characters of two bytes each: the limit counts bytes, not characters.
      {hand_body("t2_punctuated", repeated("é", 65537)), "corrected_body exceeds 128 KB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto reply = patch(hand_path(e.id), c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 422);
    EXPECT_EQ(body_of(reply), Json::object({{"error", c.error}}));
  }
  // One check after the loop covers every refusal, since a pin or directory left by any of them
  // would still be there.
  EXPECT_EQ(pin_of(e.id), "null");
  EXPECT_FALSE(std::filesystem::exists(dir_of(e)));
}

// The limit itself is allowed: 128 * 1024 = 131072 bytes pass here, while 131073 are refused
// above. Each round overwrites the same file, so the comparison also shows that the previous body
// was fully replaced.
TEST_F(HandTest, StoresBodiesUpToTheByteLimitUnchanged) {
  auto e = entry(kStardate);
  seed(e);
  const std::string bodies[] = {
      std::string(131072, 'a'),
      repeated("é", 65536),  // 131072 bytes
      "   \n\t ",            // blanks only are still a body
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.size());
    auto reply = patch(hand_path(e.id), hand_body("t1_transcript", body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    auto stored = utils::files::read_file(dir_of(e) / "t1-pellan.md");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, body);
  }
}

// Tier and body are valid, so only the id can be at fault. A string that is no UUID gets the same
// 404 as an unused UUID.
TEST_F(HandTest, UnknownEntryIsNotFound) {
  for (const std::string& id : {utils::new_uuid_v4(), std::string("not-a-uuid")}) {
    SCOPED_TRACE(id);
    auto reply = patch(hand_path(id), hand_body("t1_transcript", "text"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(body_of(reply), Json::object({{"error", "entry not found"}}));
  }
}

TEST_F(HandTest, StruckEntryIsGoneAndNothingIsWritten) {
  auto e = entry(kStardate);
  seed(e);
  // The row stays in entries, and the mark in struck_entries alone turns the answer into 410
  // rather than 404.
  exec("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, ?)", e.id,
       std::string("2026-06-06T00:00:00+00:00"));
  auto reply = patch(hand_path(e.id), hand_body("t2_punctuated", "text"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 410);
  EXPECT_EQ(body_of(reply), Json::object({{"error", "entry is struck"}}));
  EXPECT_EQ(pin_of(e.id), "null");
  EXPECT_FALSE(std::filesystem::exists(dir_of(e)));
}

// The entry has no directory yet (still staged), so the gesture must create it.
TEST_F(HandTest, PinsTheTierWritesTheHandFileAndRecordsTheGesture) {
  auto e = entry(kStardate, /*t2=*/true);
  seed(e);
  // Without this precondition the later file checks could not show that the request created the
  // directory.
  ASSERT_FALSE(std::filesystem::exists(dir_of(e)));

  auto reply = patch(hand_path(e.id), hand_body("t2_punctuated", "Corrected, by hand."));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  // The pin is not the tier name sent: t2_punctuated becomes t2_pellan, and the file is
  // t2-pellan.md with a hyphen.
  EXPECT_EQ(reply->body, R"({"tier_pin":"t2_pellan"})");
  EXPECT_EQ(pin_of(e.id), "t2_pellan");
  EXPECT_EQ(utils::files::read_file(dir_of(e) / "t2-pellan.md").value(), "Corrected, by hand.");

  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].verb, "hand_laid");
  EXPECT_EQ(events[0].actor, "pellan");
  EXPECT_EQ(events[0].device_id, "studio");
  EXPECT_EQ(events[0].tier, "t2_punctuated");
  ASSERT_TRUE(events[0].data.has_value());
  // The digest of the body lets other studios tell this correction from an older copy.
  EXPECT_EQ(*events[0].data, Json::object({{"tier", "t2_punctuated"},
                                           {"sha256", utils::sha256_hex("Corrected, by hand.")}}));
  EXPECT_TRUE(utils::Uuid::parse(events[0].id).has_value());

  // A hand on a tier the entry does not have yet is allowed; the earlier hand file stays.
  reply = patch(hand_path(e.id), hand_body("t3_structured", "# Heading"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"tier_pin":"t3_pellan"})");
  EXPECT_EQ(pin_of(e.id), "t3_pellan");
  EXPECT_EQ(utils::files::read_file(dir_of(e) / "t2-pellan.md").value(), "Corrected, by hand.");
  EXPECT_EQ(utils::files::read_file(dir_of(e) / "t3-pellan.md").value(), "# Heading");
  // Each accepted correction adds its own event, in order, so the second request is found at index
  // 1.
  events = ledger_of(e);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].tier, "t3_structured");
}

TEST_F(HandTest, MalformedJsonIsABadRequest) {
  auto e = entry(kStardate);
  seed(e);
  // The entry exists and the token is sent, so the 400 comes from the text alone: two cut-off
  // objects, a trailing comma and an empty body.
  for (const std::string body : {R"({"tier":)", "{", R"({"tier":"t1_transcript",})", ""}) {
    SCOPED_TRACE(body);
    auto reply = patch(hand_path(e.id), body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"bad request"})");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_of(e)));
}

TEST_F(HandTest, SearchFindsTheCorrectedText) {
  auto e = entry(kStardate);
  seed(e);
  write_entry_file(e, "t1.txt", "the machine heard pigeons");
  // The searched word occurs only in the hand body, and nothing here reindexes, so the request
  // itself must have updated the index by the time it replies.
  auto reply = patch(hand_path(e.id), hand_body("t1_transcript", "the owner said pelicans"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto found = get("/entries/search?q=pelicans");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->status, 200) << found->body;
  const Json page = utils::json::parse(found->body).value();
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["uuid"], e.id);
}

// Two writers replace one hand file over and over while a reader polls it: every read must be
// one writer's whole body.
TEST_F(HandTest, TheHandFileIsNeverSeenHalfWritten) {
  auto e = entry(kStardate);
  seed(e);
  std::vector<std::string> bodies;
  // Every body has its own letter and its own length, from 131072 down to 102379 bytes. A cut-off
  // body or a mix of two therefore matches no member of the set.
  for (int i = 0; i < 8; ++i) {
    bodies.push_back(std::string(131072 - i * 4099, static_cast<char>('a' + i)));
  }
  const std::set<std::string> whole(bodies.begin(), bodies.end());
  const std::filesystem::path file = dir_of(e) / "t1-pellan.md";

  std::atomic<bool> writing = true;
  std::atomic<int> reads = 0;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (writing) {
      auto text = utils::files::read_file(file);
      if (!text) {  // not written yet
        std::this_thread::yield();
        continue;
      }
      ++reads;
      if (!whole.contains(*text)) ++torn;
    }
  });
  std::atomic<int> failed = 0;
  // Runs on two threads, each with its own client, and counts failures for the main thread to
  // check. With offsets 0 and 3 the writers send different bodies in the same round, and 24 rounds
  // go through the eight bodies three times.
  auto writer = [&](int offset) {
    auto client = studio.client();
    for (int round = 0; round < 24; ++round) {
      const std::string& body = bodies[(round + offset) % bodies.size()];
      auto reply = client.Patch(hand_path(e.id), StudioProcess::token_header(),
                                hand_body("t1_transcript", body), "application/json");
      if (!reply || reply->status != 200) ++failed;
    }
  };
  std::thread first(writer, 0);
  std::thread second(writer, 3);
  first.join();
  second.join();
  // Cleared only after both writers have finished, so the reader polls throughout the writing.
  // Joining it next makes the counters final.
  writing = false;
  reader.join();

  EXPECT_EQ(failed, 0);
  // Guards against an empty pass: a reader that never found the file would also report no torn
  // reads.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(whole.contains(utils::files::read_file(file).value()));
  // Two writers times 24 rounds: no event may be lost or merged, even when a body is sent again.
  EXPECT_EQ(ledger_of(e).size(), 48u);
}

class HandDeviceTest : public HandTest {
 protected:
  // Adds a pairing section to the process configuration. Without it, the ledger test above expects
  // the device "studio".
  void configure(StudioProcess& process) override {
    process.extra_sections = "\n[pairing]\nstudio_id = \"\"\n";
  }
};

// A configured studio id is the device of the owner's events, even when it is empty.
TEST_F(HandDeviceTest, LedgerCarriesTheConfiguredStudioId) {
  auto e = entry(kStardate);
  seed(e);
  auto reply = patch(hand_path(e.id), hand_body("t1_transcript", "text"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto events = ledger_of(e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].device_id, "");
}

}  // namespace
}  // namespace voruduv_studio::testing
