/*
 * Takes one text pass from prompt to follow-up job, with the TextPass value supplying what differs
 * between passes. The model's reply, or the kernel in its place, becomes the single text that the
 * tier file, the markdown and the search row all receive. Files are written before the database,
 * and the done event and next job come last, so an early return leaves the earlier writes in place
 * and queues nothing.
 */
#include "worker/text_pass.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/entries/modify.h"
#include "store/entries/state.h"
#include "store/jobs.h"
#include "store/search.h"
#include "utils/log.h"
#include "utils/time.h"
#include "worker/llm_common.h"

namespace voruduv_studio::worker::text_pass {

using utils::json::Json;
using utils::log::kv;

Status run(const StageContext& ctx, const llm_stage::PassSetup& pass, const TextPass& spec,
           const Kernels& input) {
  const std::string& entry_id = pass.entry.id;
  std::string prompt =
      llm_common::load_prompt(std::string(spec.prompt_file), spec.built_in_prompt, spec.prompt_key);
  // A failed call returns before anything is written, unlike a refusal, which counts as a reply.
  auto reply = pass.backend->chat({prompt, input.kernel, false, ctx.stop});
  if (!reply) return wrap(std::move(reply), fmt::format("{} first-mate call failed", spec.name));

  std::string text = std::move(*reply);
  if (llm_common::is_refusal(text)) {
    spdlog::warn("{} {}", spec.refusal_warning, kv("entry_id", entry_id));
    auto guard = store::ledger::with_data(stage_event(ctx, spec.verb, "refusal_guard"),
                                          Json{{"refusal_guard", spec.refusal_note}});
    llm_stage::append_ledger(pass, guard, "");
    // From here a refused pass runs like a successful one: the unedited kernel is stored and the
    // next stage is still queued.
    text = input.kernel;
  }

  const std::string file = std::string(fsroot::file_name(spec.file));
  // "T2" becomes "t2", giving "t2_done" in the ledger message; an empty name would make substr
  // throw.
  const std::string lower_name = fmt::format("t{}", spec.name.substr(1));
  auto written = fsroot::write_tier_file(pass.id, pass.stardate, ctx.config.data_root, spec.file, text);
  if (!written) return wrap(std::move(written), fmt::format("writing {}", file));

  if (auto md = llm_stage::rewrite_markdown(ctx, pass, text); !md) {
    return wrap(std::move(md), fmt::format("rewriting entry markdown to {} body", spec.name));
  }

  // For kT2 the new text replaces input.t2 and t3 stays empty; for any other file it fills t3
  // beside the given t2.
  std::optional<std::string> t1 = input.t1, t2 = input.t2, t3;
  (spec.file == fsroot::TierFile::kT2 ? t2 : t3) = text;
  // Only the pass's own member is replaced, on the row as it is now: the owner may have
  // approved or corrected something while the model was thinking.
  auto stored = write_with_outcome(
      ctx, [entry_id, name = std::string(spec.name), key = std::string(spec.member),
            member = store::entries::text_tier_member(file, utils::time::now_iso8601()), t1, t2,
            t3](db::Connection& db) -> Status {
        auto tiers = store::entries::modify_json_column(
            db, entry_id, store::entries::JsonColumn::kTiers,
            [&](Json& all) { all[key] = member; });
        if (!tiers) return wrap(std::move(tiers), fmt::format("updating tiers_json after {}", name));
        if (auto indexed = store::search::reindex_entry(db, entry_id, t1, t2, t3); !indexed) {
          return wrap(std::move(indexed), fmt::format("FTS reindex after {}", name));
        }
        return {};
      });
  if (!stored) return stored;

  auto done = store::ledger::with_tier(stage_event(ctx, spec.verb), std::string(spec.member));
  // No result is checked here, so the next job is queued even if the append fails.
  llm_stage::append_ledger(pass, done, fmt::format("ledger append failed for {}_done", lower_name));

  if (auto queued = follow_with(ctx, spec.next_stage); !queued) {
    return wrap(std::move(queued), fmt::format("queuing {} job", spec.next_stage));
  }
  return {};
}

}  // namespace voruduv_studio::worker::text_pass
