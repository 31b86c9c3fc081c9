/*
 * Runs the tagging and action-items passes against a scripted language-model server and a real
 * store, then checks what they leave behind. A test queues replies on server_, seeds an entry,
 * queues a job and runs it with run_next; results are read from the entry's files, its database
 * row, its ledger, the job queue and the recorded requests. Replies are taken in the order they
 * were queued, so they must line up with the order of the stages. Settings in live_ can change
 * between runs or even during a request.
 */
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "store/tag_learning/tag_learning.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/text.h"
#include "utils/uuid.h"
#include "worker/clean_t2.h"
#include "worker/clean_t3.h"
#include "worker/clean_t4.h"
#include "worker/pass_action_items.h"
#include "worker/pass_fixture.h"
#include "worker/prompts.h"
#include "worker/smell_test.h"

namespace voruduv_studio {
namespace {

using testing::FakeLlmServer;
using utils::json::Json;

// value() throws when the text does not parse, so malformed JSON fails the calling test instead of
// passing on as an empty value.
Json json_of(const std::string& text) {
  return utils::json::parse(text).value();
}

// The unknown member "extra" and the model's own vocabulary_new are here to be overruled: the
// stored tag drops the first and works out the second itself.
constexpr const char* kTag =
    R"({"suggested_destination":"garden","confidence":0.8,"alternatives":[{"destination":"yard","confidence":0.15}],"reasoning":"plants","vocabulary_new":false,"extra":1})";
// The second item gives neither source nor excerpt. The projection on the entry fills these in as
// "inferred" and null, while the artifact file leaves the excerpt out.
constexpr const char* kItems =
    R"({"items":[{"text":"buy tomato seeds","source":"spoken_marker","source_excerpt":"remind me to buy tomato seeds"},{"text":"water the beds"}]})";

class TaggingPasses : public testing::PassFixture {
 protected:
  // An entry that has been through T3, with a job of `stage` queued by hand.
  std::string structured_entry(const std::string& t3, const std::string& stage) {
    std::string id = seed_entry("raw words");
    // Seeding can queue a job of its own, as the smell test in the first test shows. Clearing the
    // queue leaves the job added below as the one that run_next finds.
    clear_jobs();
    write_tier(id, fsroot::TierFile::kT3, t3);
    EXPECT_TRUE(store::jobs::enqueue(db_.db(), id, stage).has_value());
    return id;
  }

  // A pellan's gesture on another entry's suggested tag, as the entries API records it.
  void record_tag_event(const std::string& id, store::ledger::LedgerVerb verb,
                        const std::string& destination) {
    auto event = store::ledger::with_data(store::ledger::LedgerEvent::pellan(verb, "studio"),
                                          Json{{"suggested_destination", destination}});
    ASSERT_TRUE(store::ledger::append(dir_of(id), event).has_value());
  }

  // Message 0 of a request is the system prompt and message 1 is the user text. The index counts
  // requests since the server started, across the cases of a loop.
  std::string system_text(size_t request) {
    return json_of(server_.requests().at(request).body)["messages"][0]["content"];
  }
  std::string user_text(size_t request) {
    return json_of(server_.requests().at(request).body)["messages"][1]["content"];
  }
};

TEST_F(TaggingPasses, SeededTranscriptRunsTheWholeChainThroughActionItems) {
  live_->llm_auto_action_items = true;
  const std::string t3 = "## Garden\n\nRemind me to buy tomato seeds.\n";
  // Five replies for five stages, in the order smell test, T2, T3, T4, action items. A reply added
  // or removed here shifts the later ones onto the wrong stage.
  server_.reply(200, FakeLlmServer::ollama_reply(
                         R"({"verdict":"failure_mode","category":"too_short","confidence":0.4})"));
  server_.reply(200, FakeLlmServer::ollama_reply("Remind me to buy tomato seeds."));
  server_.reply(200, FakeLlmServer::ollama_reply(t3));
  server_.reply(200, FakeLlmServer::ollama_reply(kTag));
  server_.reply(200, FakeLlmServer::ollama_reply(kItems));
  std::string id = seed_entry("remind me to buy tomato seeds");

  // A junk verdict stops the chain; keeping the entry anyway queues T2 by hand.
  ASSERT_TRUE(run_next("smell_test", worker::smell_test::run).has_value());
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t2").has_value());
  ASSERT_TRUE(run_next("clean_t2", worker::clean_t2::run).has_value());
  ASSERT_TRUE(run_next("clean_t3", worker::clean_t3::run).has_value());
  auto t4 = run_next("clean_t4", worker::clean_t4::run);
  ASSERT_TRUE(t4.has_value()) << t4.error().message();
  // T4 has queued its follow-up because llm_auto_action_items was set at the top of the test; with
  // the knob off the queue would be empty.
  EXPECT_EQ(queued_stages(), std::vector<std::string>{"pass_action_items"});
  auto items = run_next("pass_action_items", worker::pass_action_items::run);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  EXPECT_TRUE(queued_stages().empty());

  // The tag: t4.json with the shortest float, the widened member, tag_json the same text.
  const std::string t4_text =
      R"({"suggested_destination":"garden","confidence":0.8,"alternatives":[{"destination":"yard","confidence":0.15}],"reasoning":"plants","vocabulary_new":true})";
  // vocabulary_new is true although the reply said false: no tag has been accepted in this store
  // yet, so "garden" is new whatever the model claims.
  EXPECT_EQ(read(id, "t4.json"), t4_text);
  auto row = entry(id);
  EXPECT_EQ(row.tag_json, t4_text);
  auto tiers = json_of(row.tiers_json);
  // The time comes from the clock, so it is read from the result and spliced into the expected
  // text. The remaining members and their order are still compared exactly.
  auto produced_at = tiers["t4_tagged"]["produced_at"].get<std::string>();
  EXPECT_EQ(
      utils::json::dump(tiers["t4_tagged"]),
      R"({"present":true,"path":"t4.json","suggested_destination":"garden","confidence":0.800000011920929,"accepted_at":null,"produced_at":")" +
          produced_at + R"("})");
  EXPECT_TRUE(tiers["t3_structured"]["present"].get<bool>());
  // The early junk verdict stays on the T1 member even though the entry was kept and went through
  // the later tiers.
  EXPECT_TRUE(tiers["t1_transcript"]["junk_candidate"].get<bool>());

  // The action items: fresh v4 ids, proposed, the verdict kept beside them.
  auto artifact = json_of(read(id, "pass.action_items.json"));
  EXPECT_EQ(artifact["kind"], "action_items");
  EXPECT_EQ(artifact["model"], "llama3");
  ASSERT_EQ(artifact["items"].size(), 2u);
  EXPECT_FALSE(artifact["items"][1].contains("source_excerpt"));
  auto enrichments = json_of(row.enrichments_json.value());
  EXPECT_EQ(enrichments["smell_test"]["verdict"], "failure_mode");
  EXPECT_EQ(enrichments["smell_test"]["category"], "too_short");
  auto layer = enrichments["action_items"];
  EXPECT_EQ(layer["path"], "pass.action_items.json");
  EXPECT_EQ(layer["produced_at"], artifact["produced_at"]);
  EXPECT_EQ(layer["model"], "llama3");
  ASSERT_EQ(layer["items"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto item = layer["items"][i];
    // The file and the row must carry the same ids, since an item in the projection is tied to its
    // artifact by that id.
    EXPECT_EQ(item["id"], artifact["items"][i]["id"]);
    auto uuid = utils::Uuid::parse(item["id"].get<std::string>());
    ASSERT_TRUE(uuid.has_value());
    EXPECT_TRUE(uuid->is_v4());
    EXPECT_EQ(item["state"], "proposed");
    EXPECT_TRUE(item["source_event"].is_null());
  }
  EXPECT_EQ(layer["items"][0]["source"], "spoken_marker");
  EXPECT_EQ(layer["items"][1]["source"], "inferred");
  EXPECT_TRUE(layer["items"][1]["source_excerpt"].is_null());

  EXPECT_EQ(ledger_lines(id),
            (std::vector<std::string>{"t1_done", "t2_done/t2_punctuated", "t3_done/t3_structured",
                                      "t4_done/t4_tagged", "enriched"}));
  // The last event describes the pass in its data: item_count is 2 for the two items in kItems.
  auto events = store::ledger::read(dir_of(id)).value();
  EXPECT_EQ(events.back().actor, "studio");
  EXPECT_EQ(utils::json::dump(*events.back().data), R"({"kind":"action_items","item_count":2})");

  // Both passes read T3 back and asked for JSON.
  ASSERT_EQ(server_.requests().size(), 5u);
  // Requests 3 and 4 are T4 and action items, counting from 0. Both must send the T3 text
  // unchanged, with its heading and final newline.
  for (size_t request : {3u, 4u}) {
    EXPECT_EQ(user_text(request), t3);
    EXPECT_EQ(json_of(server_.requests()[request].body)["format"], "json");
  }
  // Comparing the opening 40 characters tells the prompts apart without depending on the context
  // that is filled in further on.
  EXPECT_TRUE(system_text(4).starts_with(std::string(worker::prompts::kActionItems.substr(0, 40))));
}

TEST_F(TaggingPasses, TaggingPromptCarriesOverlayTendedLinesAndExistingTags) {
  // Accepted tags of other entries make the vocabulary; one of them is pruned for now.
  std::string older = seed_entry("older", "2026-05-20T08:00:00+00:00");
  // Three gestures, three outcomes. "garden" is accepted and gets listed in the prompt, "boats" is
  // accepted but pruned below and so is not listed, and the dismissed "errands" does not enter the
  // vocabulary.
  record_tag_event(older, store::ledger::LedgerVerb::kTagAccepted, "garden");
  record_tag_event(older, store::ledger::LedgerVerb::kTagAccepted, "boats");
  record_tag_event(older, store::ledger::LedgerVerb::kTagDismissed, "errands");
  ASSERT_TRUE(store::tag_learning::prune_destination(config_.data_root, "boats").has_value());
  ASSERT_TRUE(
      store::tag_learning::accept_proposal(config_.data_root, "errands", "Shops go to errands.")
          .has_value());
  ASSERT_TRUE(utils::files::write_atomically(config_.data_root / "overlays" / "tagging.md",
                                             "  Prefer short words.\n")
                  .has_value());

  // Pruning hides "boats" from the prompt but it still counts as known. The comparison respects
  // case, so "Garden" is new beside "garden", and "errands" is new because a dismissal does not
  // make a tag known, even with a tended line that mentions it.
  struct Case {
    const char* destination;
    bool vocabulary_new;
  } cases[] = {{"garden", false}, {"boats", false}, {"Garden", true}, {"errands", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // The model claims the opposite of the expected flag in each case, so a flag copied from the
    // reply would fail here.
    server_.reply(200, FakeLlmServer::ollama_reply(Json{
                           {"suggested_destination", c.destination},
                           {"confidence", 0.5},
                           {"alternatives", Json::array()},
                           {"vocabulary_new",
                            !c.vocabulary_new}}.dump()));
    std::string id = structured_entry("Tomatoes.", "clean_t4");
    auto done = run_next("clean_t4", worker::clean_t4::run);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(json_of(read(id, "t4.json"))["vocabulary_new"], c.vocabulary_new);
  }

  // The pieces are joined untrimmed; the prompt's placeholder takes the trimmed whole.
  const std::string context =
      "Prefer short words.\n\n\nShops go to errands.\n\n"
      "Existing tags \u2014 prefer one of these; propose a new tag only when none fit:\n- garden";
  // The overlay ends in a newline and the pieces are joined by a blank line, which gives three
  // newlines after "words.". The overlay's two leading spaces are trimmed away in the prompt but
  // remain in tagging_context, as the next check shows.
  EXPECT_EQ(system_text(0), utils::text::replace_all(worker::prompts::kT4, "{context}", context));
  // This is read after the four runs above and still lists "garden" alone, so a tag that was
  // merely suggested does not become vocabulary.
  EXPECT_EQ(worker::clean_t4::tagging_context(db_.db(), config_.data_root).text, "  " + context);
}

TEST_F(TaggingPasses, TheLiveAutoActionItemsKnobDecidesTheFollowUpJob) {
  server_.reply(200, FakeLlmServer::ollama_reply(kTag));
  std::string id = structured_entry("Tomatoes.", "clean_t4");
  live_->llm_auto_action_items = false;
  ASSERT_TRUE(run_next("clean_t4", worker::clean_t4::run).has_value());
  EXPECT_TRUE(queued_stages().empty());

  // The same studio, the knob switched as the settings API does it.
  live_->llm_auto_action_items = true;
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t4").has_value());
  ASSERT_TRUE(run_next("clean_t4", worker::clean_t4::run).has_value());
  EXPECT_EQ(queued_stages(), std::vector<std::string>{"pass_action_items"});

  // A queued action-items job runs whatever the switches say.
  live_->llm_auto_action_items = false;
  live_->llm_enabled = false;
  server_.reply(200, FakeLlmServer::ollama_reply(R"({"items":[]})"));
  ASSERT_TRUE(run_next("pass_action_items", worker::pass_action_items::run).has_value());
  // An empty list from the model is a valid result: it is stored as an empty array, not left out
  // or treated as a failure.
  EXPECT_EQ(json_of(entry(id).enrichments_json.value())["action_items"]["items"], Json::array());
}

TEST_F(TaggingPasses, FailuresKeepTheirStepText) {
  // A row runs one pass into one failure. want is the outermost message, and want_class is what
  // classify_error makes of that text alone, so rewording a message can change whether its job
  // counts as transient or permanent.
  struct Case {
    const char* stage;
    int status;
    std::string reply;
    bool with_kernel;
    std::string want;
    store::jobs::ErrorClass want_class;
  };
  // The JSON inside the fence is the valid kTag, so the refusal comes from the fence alone. The
  // message must quote the reply with the fence included.
  const std::string fenced = "```json\n" + std::string(kTag) + "\n```";
  const Case cases[] = {
      {"clean_t4", 200, kTag, false, "reading T4 kernel (no t3/t2/t1 present)",
       store::jobs::ErrorClass::kTransient},
      {"clean_t4", 500, "{}", true, "T4 first-mate call failed",
       store::jobs::ErrorClass::kTransient},
      {"clean_t4", 200, fenced, true, "parsing T4 tagging JSON: " + fenced,
       store::jobs::ErrorClass::kPermanent},
      {"clean_t4", 200, R"({"suggested_destination":"a","confidence":1})", true,
       R"(parsing T4 tagging JSON: {"suggested_destination":"a","confidence":1})",
       store::jobs::ErrorClass::kPermanent},
      {"pass_action_items", 200, kItems, false, "reading action-items kernel (no t3/t2/t1 present)",
       store::jobs::ErrorClass::kTransient},
      {"pass_action_items", 500, "{}", true, "action-items pass first-mate call failed",
       store::jobs::ErrorClass::kTransient},
      {"pass_action_items", 200, R"({"items":[{"source":"inferred"}]})", true,
       R"(parsing action-items JSON: {"items":[{"source":"inferred"}]})",
       store::jobs::ErrorClass::kPermanent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A pass without a kernel asks nothing, so it gets no reply that a later case would take.
    if (c.with_kernel) {
      // A reply with status 200 is wrapped in the server's envelope; for status 500 the body is
      // sent as it stands.
      server_.reply(
          {c.status, c.status == 200 ? FakeLlmServer::ollama_reply(c.reply) : c.reply, {}});
    }
    std::string id = structured_entry("Tomatoes.", c.stage);
    // structured_entry leaves two texts, t1.txt from seeding and t3.md. With both gone there is no
    // tier to fall back on, and the pass must fail before it sends a request.
    if (!c.with_kernel) {
      for (const char* name : {"t1.txt", "t3.md"})
        std::filesystem::remove(dir_of(id) / name);
    }
    auto result = std::string(c.stage) == "clean_t4"
                      ? run_next(c.stage, worker::clean_t4::run)
                      : run_next(c.stage, worker::pass_action_items::run);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain().front(), c.want);
    EXPECT_EQ(store::jobs::classify_error(c.want), c.want_class);
    // A failed pass leaves no trace: no follow-up job, no tag or enrichment in the row and no
    // t4.json. "<missing>" is what read gives for a file that is not there.
    EXPECT_TRUE(queued_stages().empty());
    auto row = entry(id);
    EXPECT_FALSE(row.tag_json.has_value());
    EXPECT_FALSE(row.enrichments_json.has_value());
    EXPECT_EQ(read(id, "t4.json"), "<missing>");
  }
}

TEST_F(TaggingPasses, KernelIsTheMostRefinedTierHonouringThePin) {
  // A pin picks the hand-edited text within its own tier but does not hold back a later one. In
  // the third row a pin on T2 loses to T3 and the pass reads "t3 words". In the last row the
  // pinned text is empty and is still used, with no fallback to "t3 words".
  struct Case {
    std::vector<std::pair<fsroot::TierFile, std::string>> files;
    std::optional<std::string> pin;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, "raw words"},  // only t1.txt
      {{{fsroot::TierFile::kT2, "t2 words"}, {fsroot::TierFile::kT2Pellan, "hand t2"}},
       "t2_pellan",
       "hand t2"},
      {{{fsroot::TierFile::kT2, "t2 words"},
        {fsroot::TierFile::kT3, "t3 words"},
        {fsroot::TierFile::kT2Pellan, "hand t2"}},
       "t2_pellan",
       "t3 words"},
      {{{fsroot::TierFile::kT3, "t3 words"}, {fsroot::TierFile::kT3Pellan, ""}}, "t3_pellan", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string id = seed_entry("raw words");
    clear_jobs();
    for (const auto& [file, text] : c.files)
      write_tier(id, file, text);
    if (c.pin) {
      ASSERT_TRUE(store::entries::set_body_tier_pin(db_.db(), id, *c.pin).has_value());
    }
    server_.reply(200, FakeLlmServer::ollama_reply(kTag));
    ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "clean_t4").has_value());
    ASSERT_TRUE(run_next("clean_t4", worker::clean_t4::run).has_value());
    // The server keeps the requests of earlier cases, so the newest one is at size() - 1. Both
    // passes are checked because they must choose the same text.
    EXPECT_EQ(user_text(server_.requests().size() - 1), c.want);
    server_.reply(200, FakeLlmServer::ollama_reply(kItems));
    ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "pass_action_items").has_value());
    ASSERT_TRUE(run_next("pass_action_items", worker::pass_action_items::run).has_value());
    EXPECT_EQ(user_text(server_.requests().size() - 1), c.want);
  }
}

TEST_F(TaggingPasses, ArtifactNamesTheModelTheBackEndWasBuiltWith) {
  std::string id = structured_entry("Tomatoes.", "pass_action_items");
  std::filesystem::create_directories(config_.data_root / "overlays");
  ASSERT_TRUE(utils::files::write_atomically(config_.data_root / "overlays" / "action-items.md",
                                             "Only errands count.")
                  .has_value());
  // The owner switches the model while this job waits on the old one.
  server_.reply(
      {200, FakeLlmServer::ollama_reply(kItems), [&] { live_->llm_model.set("mistral"); }});
  // The callback changes the setting while the request is being answered, before the artifact is
  // written. Reading the setting again at that point would name "mistral" for items that "llama3"
  // produced, hence the check of request, file and row.
  ASSERT_TRUE(run_next("pass_action_items", worker::pass_action_items::run).has_value());
  EXPECT_EQ(json_of(server_.requests()[0].body)["model"], "llama3");
  EXPECT_EQ(json_of(read(id, "pass.action_items.json"))["model"], "llama3");
  EXPECT_EQ(json_of(entry(id).enrichments_json.value())["action_items"]["model"], "llama3");
  EXPECT_EQ(system_text(0), utils::text::replace_all(worker::prompts::kActionItems, "{context}",
                                                     "Only errands count."));

  // A second run proposes a fresh list; the owner's earlier item leaves the projection.
  auto first_ids = json_of(read(id, "pass.action_items.json"))["items"];
  server_.reply(200, FakeLlmServer::ollama_reply(kItems));
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "pass_action_items").has_value());
  ASSERT_TRUE(run_next("pass_action_items", worker::pass_action_items::run).has_value());
  auto items = json_of(entry(id).enrichments_json.value())["action_items"]["items"];
  EXPECT_EQ(json_of(read(id, "pass.action_items.json"))["model"], "mistral");
  // Two runs of two items give four different ids. If the second run reused an id, the set would
  // hold fewer than four.
  std::set<std::string> ids;
  for (const auto& item : first_ids)
    ids.insert(item["id"].get<std::string>());
  for (const auto& item : items)
    ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(TaggingPasses, ATierColumnHoldingNoObjectIsReplacedNotFatal) {
  std::string id = structured_entry("Tomatoes.", "clean_t4");
  // Both columns now hold valid JSON that is not an object, an array and a string. Adding a member
  // to either would fail, so the passes must start from a fresh object.
  ASSERT_TRUE(store::entries::update_tiers(db_.db(), id, "[1,2]").has_value());
  ASSERT_TRUE(store::entries::update_enrichments(db_.db(), id, "\"text\"").has_value());
  server_.reply(200, FakeLlmServer::ollama_reply(kTag));
  ASSERT_TRUE(run_next("clean_t4", worker::clean_t4::run).has_value());
  EXPECT_EQ(json_of(entry(id).tiers_json)["t4_tagged"]["suggested_destination"], "garden");
  server_.reply(200, FakeLlmServer::ollama_reply(kItems));
  ASSERT_TRUE(store::jobs::enqueue(db_.db(), id, "pass_action_items").has_value());
  ASSERT_TRUE(run_next("pass_action_items", worker::pass_action_items::run).has_value());
  EXPECT_TRUE(json_of(entry(id).enrichments_json.value()).contains("action_items"));
}

}  // namespace
}  // namespace voruduv_studio
