/*
 * Drives the tag suggestion and vocabulary routes of a running studio over HTTP and compares
 * status and exact reply text. The fixture sends requests with the studio's token, while state is
 * set up behind the server's back: ledgers written to disk, rows updated or tables dropped by SQL,
 * obstacles placed where state files go. Tests then read the effect back through the GET routes,
 * the JSON files under overlays/ or the log. The tended lines and the vocabulary live in separate
 * files there, so a check on one says nothing about the other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/entries_fixture.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_studio::testing {
namespace {

using utils::json::Json;

class TagLearningRoutes : public EntriesApiTest {
 protected:
  // The content type is a parameter so that a test can send the same body under another
  // declaration; the token header always goes along.
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    return studio.client().Post(path, StudioProcess::token_header(), body, type.c_str());
  }
  httplib::Result del(const std::string& path) {
    return studio.client().Delete(path, StudioProcess::token_header());
  }

  // ASSERT_TRUE returns from this helper only, so a missing reply is recorded as a failure and
  // never dereferenced, but the calling test carries on.
  static void expect_reply(const httplib::Result& reply, int status, const std::string& body) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
  }

  // Tests also take the absence of this file as proof that a request wrote no tended line.
  std::filesystem::path tended_file() {
    return studio.data_root() / "overlays" / "tagging.tended.json";
  }

  // An entry whose ledger dismissed the destination `times` times.
  void dismiss(const std::string& destination, int times, const std::string& stardate) {
    // Each call seeds a new entry with its own ledger, so two calls for one destination spread its
    // dismissals over two entries.
    auto e = entry(stardate);
    seed(e);
    std::string lines;
    for (int i = 0; i < times; ++i) {
      // The day is a single digit after a fixed 0, so `times` must stay at 9 or below. With 2 the
      // events fall on 2026-06-01 and 2026-06-02 at 08:00, whatever the stardate.
      Json event = Json::object({{"id", utils::new_uuid_v4()},
                                 {"ts", "2026-06-0" + std::to_string(i + 1) + "T08:00:00Z"},
                                 {"actor", "pellan"},
                                 {"device_id", "studio"},
                                 {"verb", "tag_dismissed"},
                                 {"data", Json::object({{"suggested_destination", destination}})}});
      lines += utils::json::dump(event) + "\n";
    }
    write_entry_file(e, "ledger.jsonl", lines);
  }
};

constexpr const char* kOk = R"({"ok":true})";

TEST_F(TagLearningRoutes, EmptyStateReadsAsEmptyLists) {
  expect_reply(get("/tag-suggestions/pending"), 200, R"({"proposals":[]})");
  expect_reply(get("/tag-vocabulary"), 200, R"({"vocabulary":[]})");
  expect_reply(get("/tag-vocabulary/proposed"), 200, R"({"proposed":[]})");
  expect_reply(get("/tag-suggestions/tended"), 200, R"({"tended":[]})");
  // Reading must not create the state file.
  EXPECT_FALSE(std::filesystem::exists(studio.data_root() / "overlays" / "tagging.tended.json"));
}

TEST_F(TagLearningRoutes, InputIsCheckedBeforeTheStore) {
  const std::string need_both = R"({"error":"destination and line are required"})";
  const std::string need_destination = R"({"error":"destination is required"})";
  // These bodies all parse as JSON, so the refusal comes from the field check. A number, null, an
  // empty string or a body that is no object gets the same message as a missing field.
  struct Case {
    std::string path;
    std::string body;
    std::string reply;
  } cases[] = {
      {"/tag-suggestions/accept", R"({"destination":"garden"})", need_both},
      {"/tag-suggestions/accept", R"({"destination":"garden","line":7})", need_both},
      {"/tag-suggestions/accept", R"({"destination":"garden","line":""})", need_both},
      {"/tag-suggestions/accept", R"(["garden","a line"])", need_both},
      {"/tag-suggestions/deny", R"({"destination":""})", need_destination},
      {"/tag-suggestions/deny", R"({"destination":null})", need_destination},
      {"/tag-vocabulary/admit", R"({})", need_destination},
      {"/tag-vocabulary/prune", R"("garden")", need_destination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    expect_reply(post(c.path, c.body), 422, c.reply);
  }
  // A body that is not JSON never reaches the handler; nor does one that is not declared JSON.
  expect_reply(post("/tag-suggestions/deny", "{not json"), 400, R"({"error":"bad request"})");
  expect_reply(post("/tag-suggestions/deny", R"({"destination":"garden"})", "text/plain"), 404,
               R"({"error":"not found"})");
  // A charset parameter still counts as JSON. This request succeeds and admits `garden`, which
  // leaves the tended file checked at the end untouched.
  expect_reply(post("/tag-vocabulary/admit", R"({"destination":"garden"})",
                    "application/json; charset=utf-8"),
               200, kOk);

  // A DELETE without its query value matches no route and answers the 422 catcher.
  expect_reply(del("/tag-suggestions/tended"), 422, R"({"error":"unprocessable request"})");
  expect_reply(del("/tag-vocabulary"), 422, R"({"error":"unprocessable request"})");
  EXPECT_TRUE(studio.wait_for_log("422 unprocessable entity"));
  // An empty value does match the route, so the handler's own message comes back instead of the
  // catcher's.
  expect_reply(del("/tag-suggestions/tended?destination="), 422, need_destination);
  expect_reply(del("/tag-vocabulary?destination="), 422, need_destination);
  EXPECT_FALSE(std::filesystem::exists(tended_file()));
}

TEST_F(TagLearningRoutes, AcceptTendsALineAndDeleteWithdrawsIt) {
  expect_reply(post("/tag-suggestions/accept", R"({"destination":"garden","line":"Roses go here."})"),
               200, kOk);
  expect_reply(post("/tag-suggestions/accept", R"({"destination":"garden","line":"Only roses."})"),
               200, kOk);
  // The second accept replaced the first: one item per destination, holding the latest line.
  Json tended = body_of(get("/tag-suggestions/tended"))["tended"];
  ASSERT_EQ(tended.size(), 1u);
  EXPECT_EQ(tended[0]["destination"], "garden");
  EXPECT_EQ(tended[0]["line"], "Only roses.");
  EXPECT_TRUE(tended[0].contains("ratified_at"));

  // Over the cap: the cap message, and the file as it was.
  auto before = utils::files::read_file(tended_file());
  ASSERT_TRUE(before.has_value());
  // The two lines alone would total exactly 8192, so the one extra byte makes 8193, the smallest
  // overflow. The refused line goes to `kitchen` because a second line for `garden` would replace
  // the 11 bytes instead of adding to them.
  std::string long_line(8192 - std::string("Only roses.").size(), 'x');  // 11 + 1 + 8181 > 8192
  expect_reply(post("/tag-suggestions/accept",
                    utils::json::dump(Json::object({{"destination", "kitchen"}, {"line", long_line}}))),
               422, R"({"error":"tended tier would exceed the 8192-byte cap"})");
  EXPECT_EQ(*utils::files::read_file(tended_file()), *before);
  EXPECT_TRUE(studio.wait_for_log("tag-suggestions/accept rejected"));

  // `%64` is an encoded `d`, so the entry is withdrawn only if the query value is decoded before
  // the lookup.
  expect_reply(del("/tag-suggestions/tended?destination=gar%64en"), 200, kOk);
  expect_reply(get("/tag-suggestions/tended"), 200, R"({"tended":[]})");
}

// The obstacles build on each other. The first is cleared child before parent, and since remove
// throws on a directory that is not empty, clearing overlays/ also shows that the failed write
// left nothing beside its target. The second stays in place for the deny and delete requests at
// the end.
TEST_F(TagLearningRoutes, AcceptFailuresAnswerTheirPhraseWithoutAPath) {
  // A directory where the state file goes: the rename fails.
  std::filesystem::create_directories(tended_file());
  auto reply = post("/tag-suggestions/accept", R"({"destination":"garden","line":"Roses."})");
  expect_reply(reply, 422, R"({"error":"writing tag_learning state"})");
  std::filesystem::remove(tended_file());
  std::filesystem::remove(tended_file().parent_path());

  // A file where overlays/ goes: the directory cannot be made.
  ASSERT_TRUE(utils::files::write_atomically(tended_file().parent_path(), "in the way").has_value());
  reply = post("/tag-suggestions/accept", R"({"destination":"garden","line":"Roses."})");
  expect_reply(reply, 422, R"({"error":"writing tag_learning state"})");
  // The path withheld from the reply has to turn up in the log.
  EXPECT_TRUE(studio.wait_for_log("creating " + tended_file().parent_path().string()));

  // The other changes answer 500 and keep the detail in the log.
  expect_reply(post("/tag-suggestions/deny", R"({"destination":"garden"})"), 500,
               R"({"error":"internal server error"})");
  EXPECT_TRUE(studio.wait_for_log("tag-suggestions/deny error="));
  expect_reply(del("/tag-vocabulary?destination=garden"), 500,
               R"({"error":"internal server error"})");
  EXPECT_TRUE(studio.wait_for_log("tag-vocabulary delete error="));
}

TEST_F(TagLearningRoutes, ProposalsAppearAfterThreeDismissalsAndDenyHidesThem) {
  // Two dismissals stay below the threshold of three, so nothing is proposed yet.
  dismiss("garden", 2, "2026-06-01T10:00:00Z");
  expect_reply(get("/tag-suggestions/pending"), 200, R"({"proposals":[]})");
  // The third comes from another entry, which shows that the count runs across ledgers.
  dismiss("garden", 1, "2026-06-02T10:00:00Z");
  Json proposals = body_of(get("/tag-suggestions/pending"))["proposals"];
  ASSERT_EQ(proposals.size(), 1u);
  // Comparing the dumped text pins the key order as well. first_dismissed is the earliest event
  // time, 08:00, not the entry's stardate of 10:00.
  EXPECT_EQ(utils::json::dump(proposals[0]),
            R"({"destination":"garden","count":3,"first_dismissed":"2026-06-01T08:00:00Z",)"
            R"("proposed_line":"The pellan has rejected the destination `garden` 3 times; do not )"
            R"(default to it unless the entry clearly belongs there."})");
  expect_reply(post("/tag-suggestions/deny", R"({"destination":"garden"})"), 200, kOk);
  // The ledgers still hold three dismissals; the denial alone hides the proposal.
  expect_reply(get("/tag-suggestions/pending"), 200, R"({"proposals":[]})");
}

TEST_F(TagLearningRoutes, AdmitAndPruneShapeTheVocabularyEitherWay) {
  auto tagged = entry("2026-06-03T10:00:00Z");
  seed(tagged);
  // Puts the suggestion straight into the row, so the test needs no tagging run.
  exec("UPDATE entries SET tag_json = ? WHERE id = ?",
       std::string(R"({"suggested_destination":"attic","tag_state":"suggested"})"), tagged.id);
  Json proposed = body_of(get("/tag-vocabulary/proposed"))["proposed"];
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(utils::json::dump(proposed[0]),
            R"({"destination":"attic","entries":[{"entry_id":")" + tagged.id +
                R"(","stardate":"2026-06-03T10:00:00Z"}],"first_suggested":"2026-06-03T10:00:00Z"})");

  expect_reply(post("/tag-vocabulary/admit", R"({"destination":"attic"})"), 200, kOk);
  Json vocabulary = body_of(get("/tag-vocabulary"))["vocabulary"];
  ASSERT_EQ(vocabulary.size(), 1u);
  EXPECT_EQ(vocabulary[0]["destination"], "attic");
  // The entry's tag is still only suggested, and it does not add to the count.
  EXPECT_EQ(vocabulary[0]["count"], 0);
  expect_reply(get("/tag-vocabulary/proposed"), 200, R"({"proposed":[]})");

  auto vocab_file = studio.data_root() / "overlays" / "tagging.vocabulary.json";
  expect_reply(post("/tag-vocabulary/prune", R"({"destination":"attic"})"), 200, kOk);
  Json by_post = utils::json::parse(*utils::files::read_file(vocab_file)).value();
  // Admitting again restores the starting point, so that the DELETE has the same work to do as the
  // POST before it.
  expect_reply(post("/tag-vocabulary/admit", R"({"destination":"attic"})"), 200, kOk);
  expect_reply(del("/tag-vocabulary?destination=attic"), 200, kOk);
  Json by_delete = utils::json::parse(*utils::files::read_file(vocab_file)).value();
  EXPECT_EQ(by_post["admitted"], by_delete["admitted"]);
  // Two prunes of the same destination leave one record, not two.
  ASSERT_EQ(by_delete["pruned"].size(), 1u);
  EXPECT_EQ(by_delete["pruned"][0]["destination"], "attic");
  expect_reply(get("/tag-vocabulary"), 200, R"({"vocabulary":[]})");
  // The row still suggests `attic`, yet a pruned destination is not proposed again.
  expect_reply(get("/tag-vocabulary/proposed"), 200, R"({"proposed":[]})");
}

TEST_F(TagLearningRoutes, ReadFailuresAre500WithTheRoutesLogMessage) {
  // The three listings below need this table, so without it their queries fail while the studio
  // keeps running.
  exec("DROP TABLE struck_entries");
  // The names carry no leading slash because the log message starts with the bare route; the slash
  // is added for the request.
  for (const std::string route :
       {"tag-suggestions/pending", "tag-vocabulary", "tag-vocabulary/proposed"}) {
    SCOPED_TRACE(route);
    expect_reply(get("/" + route), 500, R"({"error":"internal server error"})");
    EXPECT_TRUE(studio.wait_for_log(route + ": listing entries"));
  }
}

TEST_F(TagLearningRoutes, EveryRouteSitsBehindTheUploadToken) {
  // A bare client, since the fixture's helpers would add the token.
  auto client = studio.client();
  for (const std::string path : {"/tag-suggestions/pending", "/tag-vocabulary",
                                 "/tag-vocabulary/proposed", "/tag-suggestions/tended"}) {
    auto reply = client.Get(path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401) << path;
  }
  auto reply = client.Post("/tag-suggestions/deny", R"({"destination":"garden"})",
                           "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_FALSE(std::filesystem::exists(tended_file()));
}

}  // namespace
}  // namespace voruduv_studio::testing
