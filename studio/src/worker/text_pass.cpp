#include "worker/text_pass.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "store/entries_modify.h"
#include "store/entries_state.h"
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
  auto reply = pass.backend->chat({prompt, input.kernel, false, ctx.stop});
  if (!reply) return wrap(std::move(reply), fmt::format("{} first-mate call failed", spec.name));

  std::string text = std::move(*reply);
  if (llm_common::is_refusal(text)) {
    spdlog::warn("{} {}", spec.refusal_warning, kv("entry_id", entry_id));
    auto guard = store::ledger::with_data(
        store::ledger::LedgerEvent::studio(spec.verb, worker_device_id(ctx.config)),
        Json{{"refusal_guard", spec.refusal_note}});
    llm_stage::append_ledger(pass, guard, "");
    text = input.kernel;
  }

  const std::string file = std::string(fsroot::file_name(spec.file));
  const std::string lower_name = fmt::format("t{}", spec.name.substr(1));
  auto written = fsroot::write_tier_file(pass.id, pass.stardate, ctx.config.data_root, spec.file, text);
  if (!written) return wrap(std::move(written), fmt::format("writing {}", file));

  // Only the pass's own member is replaced, on the row as it is now: the owner may have
  // approved or corrected something while the model was thinking.
  auto member = store::entries::text_tier_member(file, utils::time::now_iso8601());
  auto tiers = store::entries::modify_json_column(
      ctx.db, entry_id, store::entries::JsonColumn::kTiers,
      [&](Json& all) { all[std::string(spec.member)] = member; });
  if (!tiers) return wrap(std::move(tiers), fmt::format("updating tiers_json after {}", spec.name));

  if (auto md = llm_stage::rewrite_markdown(ctx, pass, text); !md) {
    return wrap(std::move(md), fmt::format("rewriting entry markdown to {} body", spec.name));
  }

  std::optional<std::string_view> t1 = input.t1, t2 = input.t2, t3;
  if (spec.file == fsroot::TierFile::kT2) {
    t2 = text;
  } else {
    t3 = text;
  }
  if (auto indexed = store::search::reindex_entry(ctx.db, entry_id, t1, t2, t3); !indexed) {
    return wrap(std::move(indexed), fmt::format("FTS reindex after {}", spec.name));
  }

  auto done = store::ledger::with_tier(
      store::ledger::LedgerEvent::studio(spec.verb, worker_device_id(ctx.config)),
      std::string(spec.member));
  llm_stage::append_ledger(pass, done, fmt::format("ledger append failed for {}_done", lower_name));

  if (auto queued = follow_with(ctx, spec.next_stage); !queued) {
    return wrap(std::move(queued), fmt::format("queuing {} job", spec.next_stage));
  }
  return {};
}

}  // namespace voruduv_studio::worker::text_pass
