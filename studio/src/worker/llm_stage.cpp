/*
 * Shared steps for the language-model stages: setup, choice of input text, markdown rewrite and
 * ledger append. A stage calls begin, directly or through run, and the other helpers then work
 * from the PassSetup it returns. That setup holds the entry as it was before the model call, so
 * later changes to the row do not show in it.
 */
#include "worker/llm_stage.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "store/entries/entries.h"
#include "utils/log.h"
#include "worker/entry_markdown.h"

namespace voruduv_studio::worker::llm_stage {

using utils::log::kv;

Result<PassSetup> begin(const StageContext& ctx, std::string_view stage) {
  // The settings are read once, so the back end and the model name kept in the setup come from the
  // same reading. The name is moved out only after the build has used it.
  auto settings = first_mate::LiveModelSettings::read(ctx.live);
  auto backend = first_mate::build(ctx.config, settings);
  if (!backend) return wrap(std::move(backend), "constructing first-mate backend");

  auto found = store::entries::get_by_id(ctx.db, ctx.job.entry_id);
  if (!found) return wrap(std::move(found), fmt::format("fetching entry for {} job", stage));
  // The outer result tells whether the query worked, the inner optional whether a row exists.
  if (!*found) {
    return fail(ErrorKind::kNotFound, fmt::format("entry {} not found", ctx.job.entry_id));
  }
  db::models::Entry entry = std::move(**found);
  auto stardate = utils::time::parse_rfc3339(entry.stardate);
  if (!stardate) return wrap(std::move(stardate), fmt::format("parsing stardate {}", entry.stardate));
  auto id = utils::Uuid::parse(entry.id);
  if (!id) return wrap(std::move(id), fmt::format("parsing entry uuid {}", entry.id));
  auto dir = fsroot::entry_dir(*id, stardate->utc, ctx.config.data_root);
  return PassSetup{std::move(*backend), std::move(settings.model), std::move(entry), *id,
                   stardate->utc, std::move(dir)};
}

Status run(const StageContext& ctx, std::string_view stage,
           Status (*body)(const StageContext&, const PassSetup&)) {
  auto pass = begin(ctx, stage);
  if (!pass) return std::unexpected(std::move(pass.error()));
  return body(ctx, *pass);
}

Result<std::string> refined_kernel(const PassSetup& pass, std::string_view missing) {
  // Newest tier first.
  for (auto tier = fsroot::kTextTiers.rbegin(); tier != fsroot::kTextTiers.rend(); ++tier) {
    // A tier that fails to read is skipped and its error dropped. With T3 missing and T2 readable,
    // T2 is returned and T1 is not tried.
    auto kernel = fsroot::read_tier_body(pass.dir, *tier, pass.entry.body_tier_pin);
    if (kernel) return std::move(*kernel);
  }
  return fail(ErrorKind::kIo, std::string(missing));
}

Status rewrite_markdown(const StageContext& ctx, const PassSetup& pass, std::string_view body) {
  entry_markdown::FrontMatter front{pass.entry.id, pass.entry.stardate, pass.entry.mode,
                                    pass.entry.capture_surface.value_or("")};
  auto written = fsroot::write_entry_markdown(pass.id, pass.stardate, ctx.config.data_root,
                                              entry_markdown::render(front, body));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

void append_ledger(const PassSetup& pass, const store::ledger::LedgerEvent& event,
                   std::string_view warning) {
  auto appended = store::ledger::append_once(pass.dir, event);
  // An empty warning text drops the failure without logging it.
  if (!appended && !warning.empty()) {
    spdlog::warn("{} {} {}", warning, kv("entry_id", pass.entry.id),
                 kv("error", appended.error().message()));
  }
}


}  // namespace voruduv_studio::worker::llm_stage
