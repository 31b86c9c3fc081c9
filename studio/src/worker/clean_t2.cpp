/*
 * Takes the T1 text of the job's entry through the shared text pass with the T2 prompt.
 * llm_stage::begin must run first, since the entry directory and the pin used for reading come
 * from its result. The spec carries what sets this stage apart, and text_pass::run does the work.
 */
#include "worker/clean_t2.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "utils/files.h"
#include "utils/log.h"
#include "worker/llm_stage.h"
#include "worker/prompts.h"
#include "worker/text_pass.h"

namespace voruduv_studio::worker::clean_t2 {

Status run(const StageContext& ctx) {
  auto pass = llm_stage::begin(ctx, "clean_t2");
  if (!pass) return std::unexpected(std::move(pass.error()));
  // T1 is the lowest text tier, so an unreadable one ends the stage instead of falling back.
  auto kernel = fsroot::read_tier_body(pass->dir, fsroot::kTextTiers[0], pass->entry.body_tier_pin);
  if (!kernel) {
    return fail(ErrorKind::kIo, fmt::format("reading T1 kernel from {}", pass->dir.string()));
  }
  const text_pass::TextPass spec{
      .name = "T2",
      .prompt_file = ctx.config.llm.t2_prompt_file,
      .built_in_prompt = prompts::kT2,
      .prompt_key = "t2_prompt_file",
      .refusal_warning = "T2 refusal detected — falling back to T1 passthrough",
      .refusal_note = "T2 refusal detected; T1 passed through",
      .file = fsroot::TierFile::kT2,
      .member = "t2_punctuated",
      .verb = store::ledger::LedgerVerb::kT2Done,
      .next_stage = "clean_t3",
  };
  // The search row is built from the T1 the pass edited and its own text, nothing older.
  text_pass::Kernels input{*kernel, *kernel, std::nullopt};
  // The pass's own error is returned unchanged, and the completion line follows only success.
  if (auto done = text_pass::run(ctx, *pass, spec, input); !done) return done;
  spdlog::info("T2 punctuate stage complete {}", utils::log::kv("entry_id", pass->entry.id));
  return {};
}

}  // namespace voruduv_studio::worker::clean_t2
