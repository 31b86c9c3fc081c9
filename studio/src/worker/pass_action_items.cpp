/*
 * Asks the model for the action items in one entry and stores them in a file, in a layer of the
 * entry's row and as a ledger event. The reply is parsed once, and both the file's artifact and
 * the row's projection are built from that one list. The file is written before the row and the
 * ledger comes last, so each step runs only when the stored results before it succeeded.
 */
#include "worker/pass_action_items.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "first_mate/first_mate.h"
#include "fsroot.h"
#include "store/entries/modify.h"
#include "store/entries/state.h"
#include "store/ledger.h"
#include "utils/log.h"
#include "utils/time.h"
#include "worker/llm_common.h"
#include "worker/prompts.h"

namespace voruduv_studio::worker::pass_action_items {

using utils::json::Json;
using utils::log::kv;

Status run(const StageContext& ctx) {
  return llm_stage::run(ctx, "pass_action_items", run_with);
}

Status run_with(const StageContext& ctx, const llm_stage::PassSetup& pass) {
  const std::string& entry_id = pass.entry.id;
  const auto& data_root = ctx.config.data_root;
  auto kernel =
      llm_stage::refined_kernel(pass, "reading action-items kernel (no t3/t2/t1 present)");
  if (!kernel) return std::unexpected(std::move(kernel.error()));

  // The owner's "action-items" overlay is read anew for each job, so an edit to it takes effect
  // with the next one.
  std::string prompt = first_mate::with_overlay(
      llm_common::load_prompt(ctx.config.llm.pass_action_items_prompt_file, prompts::kActionItems,
                              "pass_action_items_prompt_file"),
      first_mate::read_overlay(data_root, "action-items"));
  auto reply = pass.backend->chat({std::move(prompt), *kernel, true, ctx.stop});
  if (!reply) return wrap(std::move(reply), "action-items pass first-mate call failed");

  // A reply that cannot be parsed ends the stage before anything is written, leaving earlier
  // results in place. An empty list has no special case here: it is stored like any other, with an
  // item_count of 0.
  auto items = parse_and_id(*reply);
  if (!items) return std::unexpected(std::move(items.error()));

  // The model named is the one this job's back end was built with, even if the live setting
  // changed during the call.
  const std::string produced_at = utils::time::now_iso8601();
  // The timestamp was taken once above, so the file and the row's layer carry the same time.
  auto artifact = utils::json::dump(build_artifact(*items, produced_at, pass.model));
  auto written = fsroot::write_tier_file(pass.id, pass.stardate, data_root,
                                         fsroot::TierFile::kActionItems, artifact);
  if (!written) return wrap(std::move(written), "writing pass.action_items.json");

  // Only the action-items layer is replaced, on the row as it is now: the smell-test verdict
  // and any other layer stay.
  const std::string layer_key(store::entries::kActionItems);
  auto stored = write_with_outcome(
      ctx, [entry_id, layer_key,
            layer = build_projection(*items, produced_at, pass.model)[layer_key]](
               db::Connection& db) -> Status {
        auto enriched = store::entries::modify_json_column(
            db, entry_id, store::entries::JsonColumn::kEnrichments,
            [&](Json& layers) { layers[layer_key] = layer; });
        if (!enriched) return wrap(std::move(enriched), "updating enrichments projection");
        return {};
      });
  // When the row update fails, the file is already written but no ledger event is added.
  if (!stored) return stored;

  auto event = store::ledger::with_data(stage_event(ctx, store::ledger::LedgerVerb::kEnriched),
                                        Json{{"kind", "action_items"}, {"item_count", items->size()}});
  llm_stage::append_ledger(pass, event, "ledger append failed for enriched");
  spdlog::info("action-items pass complete {} {}", kv("entry_id", entry_id),
               kv("item_count", items->size()));
  return {};
}

}  // namespace voruduv_studio::worker::pass_action_items
