/*
 * Takes the entry's T2 text, or T1 when T2 cannot be read, through the shared text pass with the
 * T3 prompt. The tier is chosen before the spec is built, and the spec is the same for both. Only
 * the log lines tell which tier was used.
 */
#include "worker/clean_t3.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "utils/files.h"
#include "utils/log.h"
#include "worker/llm_stage.h"
#include "worker/prompts.h"
#include "worker/text_pass.h"

namespace voruduv_studio::worker::clean_t3 {

using utils::log::kv;

Status run(const StageContext& ctx) {
  auto pass = llm_stage::begin(ctx, "clean_t3");
  if (!pass) return std::unexpected(std::move(pass.error()));
  const auto& pin = pass->entry.body_tier_pin;
  std::string input_tier = "t2";
  auto kernel = fsroot::read_tier_body(pass->dir, fsroot::kTextTiers[1], pin);
  if (!kernel) {
    // The same pin goes to both reads, so a hand-corrected T1 body can serve as the fallback too.
    // The error below is reached only when both reads fail.
    kernel = fsroot::read_tier_body(pass->dir, fsroot::kTextTiers[0], pin);
    if (!kernel) {
      return fail(ErrorKind::kIo,
                  fmt::format("no T2 or T1 kernel available for T3 in {}", pass->dir.string()));
    }
    spdlog::warn("t2.md absent; T3 using T1 as input {}", kv("entry_id", pass->entry.id));
    input_tier = "t1";
  }
  // The refusal texts say "prior tier" and not T2, because the input may have been T1.
  const text_pass::TextPass spec{
      .name = "T3",
      .prompt_file = ctx.config.llm.t3_prompt_file,
      .built_in_prompt = prompts::kT3,
      .prompt_key = "t3_prompt_file",
      .refusal_warning = "T3 refusal detected — falling back to prior tier passthrough",
      .refusal_note = "T3 refusal detected; prior tier passed through",
      .file = fsroot::TierFile::kT3,
      .member = "t3_structured",
      .verb = store::ledger::LedgerVerb::kT3Done,
      .next_stage = "clean_t4",
  };
  // The machine files, not the hand-corrected ones, go into the search row beside T3.
  text_pass::Kernels input{*kernel, utils::files::read_utf8(pass->dir / "t1.txt"),
                           utils::files::read_utf8(pass->dir / "t2.md")};
  if (auto done = text_pass::run(ctx, *pass, spec, input); !done) return done;
  spdlog::info("T3 structure stage complete {} {}", kv("entry_id", pass->entry.id),
               kv("input_tier", input_tier));
  return {};
}

}  // namespace voruduv_studio::worker::clean_t3
