/*
 * Runs the smell test, T2 and T3 passes one job at a time against a fake LLM server and a real
 * entry directory and database. A test sets up the server's replies, seeds an entry, and runs the
 * queued stage by name. It then compares what the pass left behind: tier files, the entry row,
 * ledger events, the next queued job and the request bodies. The order matters, since a reply must
 * be in place before its pass runs, and a clean smell test is what queues T2. Tests that start
 * further down the chain clear the seeded job and enqueue their own stage.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/search.h"
#include "utils/json.h"
#include "worker/clean_t2.h"
#include "worker/clean_t3.h"
#include "worker/pass_fixture.h"
#include "worker/smell_test.h"

namespace voruduv_studio {
namespace {

using testing::FakeLlmServer;
using utils::json::Json;

// value() throws when the text does not parse, so a malformed body ends the test here rather than
// at a later comparison.
Json json_of(const std::string& text) { return utils::json::parse(text).value(); }

constexpr const char* kClean =
    R"({"verdict":"clean","category":null,"confidence":0.97,"rationale":"real thought"})";

class LlmPasses : public testing::PassFixture {};

// The whole clean path. No stage is enqueued by hand: seeding leaves the smell test queued, and
// each pass queues the one after it, so a missing hand-over makes the next run_next() fail.
TEST_F(LlmPasses, CleanChainWritesT2AndT3AndQueuesT4) {
  const std::string t1 = "remember to call the vet about the sloop dog";
  const std::string t2 = "Remember to call the vet about the sloop dog.\n";
  const std::string t3 = "## Vet\n\nRemember to call the vet about the sloop dog.\n\n";
  // Replies are given in the order the passes ask for them: verdict, T2 text, T3 text.
  server_.reply(200, FakeLlmServer::ollama_reply(kClean));
  server_.reply(200, FakeLlmServer::ollama_reply(t2));
  server_.reply(200, FakeLlmServer::ollama_reply(t3));
  std::string id = seed_entry(t1);

  ASSERT_TRUE(run_next("smell_test", worker::smell_test::run).has_value());
  ASSERT_TRUE(run_next("clean_t2", worker::clean_t2::run).has_value());
  ASSERT_TRUE(run_next("clean_t3", worker::clean_t3::run).has_value());
  EXPECT_EQ(queued_stages(), std::vector<std::string>{"clean_t4"});

  EXPECT_EQ(read(id, "t2.md"), t2);
  EXPECT_EQ(read(id, "t3.md"), t3);
  // Tier paths are stored relative to the entry directory, so the data root can change without
  // touching the rows.
  auto tiers = json_of(entry(id).tiers_json);
  EXPECT_EQ(tiers["t2_punctuated"]["path"], "t2.md");
  EXPECT_EQ(tiers["t3_structured"]["path"], "t3.md");
  EXPECT_EQ(tiers["t3_structured"]["present"], true);
  EXPECT_TRUE(tiers["t1_transcript"]["present"].get<bool>());
  EXPECT_FALSE(entry(id).enrichments_json.has_value());  // a clean verdict writes nothing

  // The entry's markdown is front matter followed by the T3 text and one more line feed. T3
  // already ends in two, so the expected text ends in three.
  auto markdown = fsroot::read_entry_markdown(utils::Uuid::parse(id).value(), stardate_of(id),
                                              config_.data_root);
  ASSERT_TRUE(markdown.has_value());
  EXPECT_EQ(*markdown, "---\nschema_version: 1\nuuid: " + id +
                           "\nstardate: 2026-05-26T09:15:02-07:00\nmode: note\ncapture_surface: \n"
                           "---\n\n" + t3 + "\n");

  auto found = store::search::search_entries(db_.db(), "Vet", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::string>{id});
  EXPECT_EQ(ledger_lines(id), (std::vector<std::string>{"t2_done/t2_punctuated", "t3_done/t3_structured"}));

  // Each pass feeds on the one before: the smell test and T2 are sent T1, and T3 is sent the T2
  // text with its final line feed intact. The JSON format is requested for the verdict and left
  // out for T2, whose reply is plain prose.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  Json smell = json_of(requests[0].body);
  EXPECT_EQ(smell["format"], "json");
  EXPECT_EQ(smell["messages"][1]["content"], t1);
  EXPECT_TRUE(smell["messages"][0]["content"].get<std::string>().starts_with(
      "You are a transcript quality classifier."));
  Json second = json_of(requests[1].body);
  EXPECT_FALSE(second.contains("format"));
  EXPECT_EQ(second["messages"][1]["content"], t1);
  EXPECT_EQ(json_of(requests[2].body)["messages"][1]["content"], t2);
}

// The same passes over the other wire format. Here JSON mode is the "response_format" object
// rather than Ollama's "format" string, and the key travels as a Bearer header on both calls.
TEST_F(LlmPasses, OpenAiBackEndSendsKeyAndAsksJsonOnlyForTheSmellTest) {
  use_runtime("openai", "sk-test");
  server_.reply(200, FakeLlmServer::openai_reply(kClean));
  server_.reply(200, FakeLlmServer::openai_reply("Edited text."));
  std::string id = seed_entry("edited text");
  ASSERT_TRUE(run_next("smell_test", worker::smell_test::run).has_value());
  ASSERT_TRUE(run_next("clean_t2", worker::clean_t2::run).has_value());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer sk-test");
  }
  EXPECT_EQ(json_of(requests[0].body)["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_FALSE(json_of(requests[1].body).contains("response_format"));
  EXPECT_EQ(read(id, "t2.md"), "Edited text.");
}

// A junk verdict is a successful run, not an error: the pass records its finding in the
// enrichments, the T1 tier and the ledger, and queues nothing, so T2 never starts.
TEST_F(LlmPasses, JunkVerdictMarksTheEntryAndStopsTheChain) {
  struct Case {
    std::string reply;
    std::string category;
    Json layer;
  };
  // The second reply has spaces around it and holds nothing but the verdict. The spaces are
  // tolerated, the missing category becomes "unknown", and the missing confidence and rationale
  // are stored as null.
  const Case cases[] = {
      {R"({"verdict":"failure_mode","category":"silence_hallucination","confidence":0.9,"rationale":"only you"})",
       "silence_hallucination",
       {{"verdict", "failure_mode"}, {"category", "silence_hallucination"}, {"confidence", 0.9},
        {"rationale", "only you"}}},
      {R"(  {"verdict":"failure_mode"} )", "unknown",
       {{"verdict", "failure_mode"}, {"category", "unknown"}, {"confidence", nullptr},
        {"rationale", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.reply(200, FakeLlmServer::ollama_reply(c.reply));
    std::string id = seed_entry("you");
    // Puts another layer in place first. The smell test must add its own key beside "action_items"
    // and not replace the whole object.
    ASSERT_TRUE(store::entries::update_enrichments(db_.db(), id, R"({"action_items":{"items":[]}})")
                    .has_value());
    ASSERT_TRUE(run_next("smell_test", worker::smell_test::run).has_value());
    EXPECT_TRUE(queued_stages().empty());

    auto enrichments = json_of(entry(id).enrichments_json.value());
    EXPECT_EQ(enrichments["action_items"], (Json{{"items", Json::array()}}));
    EXPECT_EQ(enrichments["smell_test"], c.layer);
    EXPECT_EQ(enrichments["smell_test"].dump(), c.layer.dump());  // key order too
    auto t1 = json_of(entry(id).tiers_json)["t1_transcript"];
    EXPECT_EQ(t1["path"], "t1.txt");
    EXPECT_EQ(t1["junk_candidate"], true);
    EXPECT_EQ(t1["junk_reason"], c.category);
    auto events = store::ledger::read(dir_of(id)).value();
    // The single ledger event names no tier, because no tier file was written; the verdict and
    // category go in its data instead.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].verb, "t1_done");
    EXPECT_FALSE(events[0].tier.has_value());
    EXPECT_EQ(utils::json::dump(*events[0].data),
              R"({"smell_test":"failure_mode","category":")" + c.category + R"("})");
    server_.requests();
  }
}

// A failed smell test leaves the entry without enrichments and queues no further stage. The step
// text matters beyond logging, because classify_error() works out the retry class from that text
// alone: rewording it can turn a retried error into a permanent one or the reverse.
TEST_F(LlmPasses, FailuresKeepTheirStepTextAndRetryClass) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string want_error;
    store::jobs::ErrorClass want_class;
  };
  // The verdict inside is valid JSON, but the fence around it is not stripped, so the reply is
  // rejected as a whole. The same goes for a leading sentence, a missing verdict and a repeated
  // key.
  const std::string fenced = "```json\n{\"verdict\":\"clean\"}\n```";
  const Case cases[] = {
      {"code fence", 200, fenced, "parsing smell-test verdict JSON: " + fenced,
       store::jobs::ErrorClass::kPermanent},
      {"sentence first", 200, "Sure! {\"verdict\":\"clean\"}",
       "parsing smell-test verdict JSON: Sure! {\"verdict\":\"clean\"}", store::jobs::ErrorClass::kPermanent},
      {"no verdict", 200, R"({"category":null})", R"(parsing smell-test verdict JSON: {"category":null})",
       store::jobs::ErrorClass::kPermanent},
      {"duplicate key", 200, R"({"verdict":"clean","verdict":"failure_mode"})",
       R"(parsing smell-test verdict JSON: {"verdict":"clean","verdict":"failure_mode"})",
       store::jobs::ErrorClass::kPermanent},
      {"server error", 500, "{}", "smell-test first-mate call failed", store::jobs::ErrorClass::kTransient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 200 reply is wrapped in the Ollama envelope so that the pass gets as far as the verdict
    // text. For the 500 case the raw body is sent, since the status already fails the call.
    FakeLlmServer::Reply reply{c.status, c.status == 200 ? FakeLlmServer::ollama_reply(c.reply) : c.reply, {}};
    server_.reply(reply);
    std::string id = seed_entry("a real thought");
    auto result = run_next("smell_test", worker::smell_test::run);
    ASSERT_FALSE(result.has_value());
    // The front of the chain is the outermost step text, with any underlying cause behind it.
    EXPECT_EQ(result.error().chain().front(), c.want_error);
    EXPECT_EQ(store::jobs::classify_error(c.want_error), c.want_class);
    EXPECT_TRUE(queued_stages().empty());
    EXPECT_FALSE(entry(id).enrichments_json.has_value());
  }
}

// When the model refuses, T2 becomes a copy of T1, so the chain goes on with the speaker's words
// and not the apology. This T1 itself contains "edit" and "t2", the pair that marks a refusal in a
// reply, and it is still passed through unchanged.
TEST_F(LlmPasses, RefusalPassesTheKernelThrough) {
  const std::string t1 = "we need to edit the t2 budget before friday";
  server_.reply(200, FakeLlmServer::ollama_reply("I'm sorry, please provide the text to edit."));
  std::string id = seed_entry(t1);
  clear_jobs();
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t2").has_value());
  ASSERT_TRUE(run_next("clean_t2", worker::clean_t2::run).has_value());
  EXPECT_EQ(read(id, "t2.md"), t1);
  auto events = store::ledger::read(dir_of(id)).value();
  // The guard's note comes first and has no tier; the usual event for the written T2 file follows
  // it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].verb, "t2_done");
  EXPECT_FALSE(events[0].tier.has_value());
  EXPECT_EQ(utils::json::dump(*events[0].data),
            R"({"refusal_guard":"T2 refusal detected; T1 passed through"})");
  EXPECT_EQ(events[1].tier, "t2_punctuated");
}

TEST_F(LlmPasses, T3FallsBackToT1AndPinnedHandTextIsEdited) {
  std::string id = seed_entry("machine words");
  clear_jobs();
  // No t2.md: T3 takes T1, and the pinned hand-corrected T1 in its place.
  write_tier(id, fsroot::TierFile::kT1Pellan, "hand words");
  // Both the hand file and the pin are set up. The file holds the text, and the pin makes the pass
  // prefer it to the "machine words" in t1.txt.
  ASSERT_TRUE(store::entries::set_body_tier_pin(db_.db(), id, "t1_pellan").has_value());
  server_.reply(200, FakeLlmServer::ollama_reply("# Hand words"));
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t3").has_value());
  ASSERT_TRUE(run_next("clean_t3", worker::clean_t3::run).has_value());
  EXPECT_EQ(json_of(server_.requests().back().body)["messages"][1]["content"], "hand words");
  EXPECT_EQ(read(id, "t3.md"), "# Hand words");

  // The second entry has neither T2 nor T1, so T3 has no source left and must fail with the
  // directory in its message. Clearing the jobs also drops whatever the first run queued.
  std::string bare = seed_entry("x");
  clear_jobs();
  std::filesystem::remove(dir_of(bare) / "t1.txt");
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), bare, "clean_t3").has_value());
  auto failed = run_next("clean_t3", worker::clean_t3::run);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no T2 or T1 kernel available for T3 in " + dir_of(bare).string());
}

// Guards against a lost update. The pass spends a long time in the model call, and the owner may
// change the same tiers column meanwhile. If the pass wrote back a copy read before the call, the
// approval would vanish.
TEST_F(LlmPasses, OwnersApprovalDuringTheModelCallSurvivesT2) {
  std::string id = seed_entry("a thought worth keeping");
  clear_jobs();
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t2").has_value());
  // The test takes the gate before the pass starts, and the server's reply hook waits for it, so
  // the reply cannot leave until the test lets go.
  std::mutex gate;
  std::unique_lock hold(gate);
  server_.reply({200, FakeLlmServer::ollama_reply("A thought worth keeping."),
                 [&] { std::lock_guard wait(gate); }});

  std::thread pass([&] { EXPECT_TRUE(run_next("clean_t2", worker::clean_t2::run).has_value()); });
  // Once the request has arrived, the pass is known to be inside its model call, so the approval
  // below lands in the middle of the run without any sleep.
  ASSERT_TRUE(server_.wait_for_requests(1));
  {
    // The owner confirms T1 on another connection while the reply is held.
    auto lease = db_.pool().checkout();
    ASSERT_TRUE(lease.has_value());
    auto approved = store::entries::set_tier_approval(**lease, id, "t1_transcript", "confirmed", "ev-1");
    ASSERT_TRUE(approved.has_value()) << approved.error().message();
  }
  // The gate must open before the join: the pass is waiting for the held reply, and joining first
  // would block both threads.
  hold.unlock();
  pass.join();

  // Both changes must be in the one JSON column: the approval written during the call and the T2
  // path written after it.
  auto tiers = json_of(entry(id).tiers_json);
  EXPECT_EQ(tiers["t1_transcript"]["approval"]["state"], "confirmed");
  EXPECT_EQ(tiers["t2_punctuated"]["path"], "t2.md");
}

}  // namespace
}  // namespace voruduv_studio
