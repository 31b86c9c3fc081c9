/*
 * Has the model judge whether a transcript is a recogniser failure and steers the job chain by the
 * answer. The stage reads t1.txt, sends it with the prompt to the chat backend and parses the
 * reply into a verdict. A clean verdict queues the next stage; "failure_mode" writes a verdict
 * layer and a junk mark for the entry, adds a ledger event and queues nothing. Database changes go
 * through write_with_outcome, directly or by way of follow_with, so a worker that collects them
 * can commit them together with the job's outcome.
 */
#include "worker/smell_test.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/entries/modify.h"
#include "store/entries/state.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "worker/llm_common.h"
#include "worker/llm_stage.h"
#include "worker/prompts.h"

namespace voruduv_studio::worker::smell_test {
using utils::json::Json;
using utils::log::kv;

// Members are checked one after another and the first bad one fails the whole reply, so a caller
// never gets a half-filled verdict. The verdict text itself is not matched against a list here:
// "Failure_mode" parses, and run then treats it as clean because its comparison is exact.
Result<SmellVerdict> parse_verdict(std::string_view reply) {
  auto parsed = utils::json::parse(reply, utils::json::Duplicates::kRefuse);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return fail(ErrorKind::kInvalid, "expected a JSON object");
  SmellVerdict verdict;
  auto v = utils::json::required_string(*parsed, "verdict");
  if (!v) return std::unexpected(std::move(v.error()));
  verdict.verdict = std::move(*v);
  auto category = utils::json::optional_string(*parsed, "category");
  if (!category) return std::unexpected(std::move(category.error()));
  verdict.category = std::move(*category);
  auto rationale = utils::json::optional_string(*parsed, "rationale");
  if (!rationale) return std::unexpected(std::move(rationale.error()));
  verdict.rationale = std::move(*rationale);
  // An absent key and an explicit null both leave the confidence empty, while a quoted number such
  // as "0.9" is refused.
  if (auto c = parsed->find("confidence"); c != parsed->end() && !c->is_null()) {
    if (!c->is_number()) {
      return fail(ErrorKind::kInvalid, "member `confidence` is not a number");
    }
    verdict.confidence = c->get<double>();
  }
  return verdict;
}

Status run(const StageContext& ctx) {
  auto pass = llm_stage::begin(ctx, "smell_test");
  if (!pass) return std::unexpected(std::move(pass.error()));

  auto t1_path = pass->dir / "t1.txt";
  std::string read_error;
  auto transcript = utils::files::read_utf8(t1_path, &read_error);
  if (!transcript) {
    return wrap(Error(ErrorKind::kIo, read_error), fmt::format("reading t1.txt from {}", t1_path.string()));
  }
  std::string prompt = llm_common::load_prompt(ctx.config.llm.smell_test_prompt_file,
                                               prompts::kSmellTest, "smell_test_prompt_file");
  auto reply = pass->backend->chat({prompt, *transcript, true, ctx.stop});
  if (!reply) return wrap(std::move(reply), "smell-test first-mate call failed");

  auto verdict = parse_verdict(*reply);
  // The error carries the raw reply, so a malformed answer can be read from the failure message.
  if (!verdict) return wrap(std::move(verdict), fmt::format("parsing smell-test verdict JSON: {}", *reply));
  spdlog::info("smell-test verdict {} {} {} {}", kv("entry_id", pass->entry.id),
               kv("verdict", verdict->verdict), kv("category", verdict->category.value_or("null")),
               verdict->confidence ? kv("confidence", *verdict->confidence)
                                   : std::string("confidence=null"));

  if (verdict->verdict != "failure_mode") {
    if (auto queued = follow_with(ctx, "clean_t2"); !queued) {
      return wrap(std::move(queued), "queuing clean_t2 after clean smell-test verdict");
    }
    spdlog::info("smell-test clean — T2 enqueued {}", kv("entry_id", pass->entry.id));
    return {};
  }

  // One fallback serves the stored layer, the junk reason and the ledger event, so the three agree
  // when the model names no category.
  const std::string category = verdict->category.value_or("unknown");
  // The lambda owns copies of the id, category and layer because it may run after this function
  // has returned, when the worker makes the collected writes. References to pass or verdict would
  // dangle by then.
  auto stored = write_with_outcome(
      ctx, [entry_id = pass->entry.id, category,
            layer = store::entries::smell_test_layer(category, verdict->confidence,
                                                     verdict->rationale)](
               db::Connection& db) -> Status {
        // The layer is assigned under a fixed key, so a repeated run replaces the earlier verdict
        // and leaves the other layers alone.
        auto enriched = store::entries::modify_json_column(
            db, entry_id, store::entries::JsonColumn::kEnrichments,
            [&](Json& layers) { layers[std::string(store::entries::kSmellTest)] = layer; });
        if (!enriched) {
          return wrap(std::move(enriched), "writing smell-test verdict to enrichments_json");
        }
        auto marked = store::entries::modify_json_column(
            db, entry_id, store::entries::JsonColumn::kTiers, [&](Json& tiers) {
              Json& t1 = tiers[std::string(store::entries::kT1Transcript)];
              // A missing or non-object T1 member becomes an empty object first, since the two
              // keys below need an object to go into. An existing object keeps its other keys.
              if (!t1.is_object()) t1 = Json::object();
              t1["junk_candidate"] = true;
              t1["junk_reason"] = category;
            });
        if (!marked) {
          return wrap(std::move(marked), "updating tiers_json with smell-test junk verdict");
        }
        return {};
      });
  if (!stored) return stored;

  // With collected writes this event is appended before the rows are committed. A rerun builds the
  // same event id, as the slot stays empty and the job is the same.
  auto event = store::ledger::with_data(stage_event(ctx, store::ledger::LedgerVerb::kT1Done),
                                        Json{{"smell_test", "failure_mode"}, {"category", category}});
  llm_stage::append_ledger(*pass, event, "ledger append failed for smell_test verdict");
  spdlog::info("smell-test flagged junk — gradient halted; awaiting pellan's triage gesture {} {}",
               kv("entry_id", pass->entry.id), kv("category", category));
  return {};
}

}  // namespace voruduv_studio::worker::smell_test
