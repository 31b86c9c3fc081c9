/*
 * Asks the model for a label for one entry and stores the answer in a file, in the entry's row and
 * in its ledger. The prompt is joined with an overlay that includes the tags already in use, and
 * the parsed reply is completed against that same list before it is written. File and row come
 * first and can fail the stage; the ledger line and the queued follow-up come last and cannot.
 */
#include "worker/clean_t4.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "first_mate/first_mate.h"
#include "fsroot.h"
#include "store/entries/modify.h"
#include "store/entries/state.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"
#include "worker/llm_common.h"
#include "worker/prompts.h"

namespace voruduv_studio::worker::clean_t4 {

using utils::json::Json;
using utils::log::kv;

TaggingContext tagging_context(db::Connection& db, const std::filesystem::path& data_root) {
  TaggingContext context;
  auto vocabulary = store::tag_learning::derive_vocabulary(db, data_root);
  // A vocabulary that cannot be derived only leaves the block out.
  if (vocabulary) context.vocabulary = std::move(*vocabulary);
  const std::string pieces[] = {
      first_mate::read_overlay(data_root, "tagging"),
      store::tag_learning::composed_tended_overlay(data_root),
      store::tag_learning::render_vocabulary_overlay(context.vocabulary),
  };
  for (const auto& piece : pieces) {
    // Trimming serves only this test; a kept piece goes in with its own whitespace. With the
    // pieces " ", "A" and "B" the first is skipped and the text becomes "A\n\nB", with no
    // separator in front.
    if (utils::text::trim(piece).empty()) continue;
    if (!context.text.empty()) context.text += "\n\n";
    context.text += piece;
  }
  return context;
}

Status run(const StageContext& ctx) {
  return llm_stage::run(ctx, "clean_t4", run_with);
}

Status run_with(const StageContext& ctx, const llm_stage::PassSetup& pass) {
  const std::string& entry_id = pass.entry.id;
  const auto& data_root = ctx.config.data_root;
  auto kernel = llm_stage::refined_kernel(pass, "reading T4 kernel (no t3/t2/t1 present)");
  if (!kernel) return std::unexpected(std::move(kernel.error()));

  auto context = tagging_context(ctx.db, data_root);
  std::string prompt = first_mate::with_overlay(
      llm_common::load_prompt(ctx.config.llm.t4_prompt_file, prompts::kT4, "t4_prompt_file"),
      context.text);
  auto reply = pass.backend->chat({std::move(prompt), *kernel, true, ctx.stop});
  if (!reply) return wrap(std::move(reply), "T4 first-mate call failed");

  auto tag = parse_reply(*reply);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // Compared with the vocabulary the prompt was built from, not with one derived again after the
  // model call. It has to be set before the tag is turned into text below.
  tag->vocabulary_new = store::tag_learning::vocabulary_new(context.vocabulary, data_root,
                                                            tag->suggested_destination);

  const std::string text = to_json_text(*tag);
  auto written =
      fsroot::write_tier_file(pass.id, pass.stardate, data_root, fsroot::TierFile::kT4, text);
  if (!written) return wrap(std::move(written), "writing t4.json");

  // Only the T4 member is replaced, on the row as it is now, keeping what changed meanwhile.
  auto stored = write_with_outcome(
      ctx, [entry_id, text, member = tier_member(*tag, utils::time::now_iso8601())](
               db::Connection& db) -> Status {
        // The member and its timestamp were made once, when the callback was created, so running
        // the callback again would write the same values.
        auto tiers = store::entries::modify_json_column(
            db, entry_id, store::entries::JsonColumn::kTiers,
            [&](Json& all) { all[std::string(store::entries::kT4Tagged)] = member; });
        if (!tiers) return wrap(std::move(tiers), "updating tiers_json after T4");
        if (auto tagged = store::entries::update_tag_json(db, entry_id, text); !tagged) {
          return wrap(std::move(tagged), "updating tag_json after T4");
        }
        return {};
      });
  // Returning here keeps t4_done out of the ledger when the row was not updated.
  if (!stored) return stored;

  auto done = store::ledger::with_tier(stage_event(ctx, store::ledger::LedgerVerb::kT4Done),
                                       std::string(store::entries::kT4Tagged));
  llm_stage::append_ledger(pass, done, "ledger append failed for t4_done");
  spdlog::info("T4 tag stage complete {} {} {}", kv("entry_id", entry_id),
               kv("destination", tag->suggested_destination), kv("confidence", tag->confidence));

  // Read after the model call, so a switch flipped during the call counts. Failing to queue only
  // logs a warning, because the tag is already stored.
  if (ctx.live.llm_auto_action_items.load(std::memory_order_relaxed)) {
    if (auto queued = follow_with(ctx, "pass_action_items"); queued) {
      spdlog::info("auto action-items pass enqueued (standing posture) {}",
                   kv("entry_id", entry_id));
    } else {
      spdlog::warn("failed to auto-enqueue action-items pass {} {}", kv("entry_id", entry_id),
                   kv("error", queued.error().message()));
    }
  }
  return {};
}

}  // namespace voruduv_studio::worker::clean_t4
