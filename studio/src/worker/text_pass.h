#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fsroot.h"
#include "store/ledger.h"
#include "utils/error.h"
#include "worker/llm_stage.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::text_pass {

// What tells the punctuation and structure passes apart.
struct TextPass {
  std::string_view name;             // "T2" / "T3", as the messages say it
  std::string_view prompt_file;      // the configured prompt path
  std::string_view built_in_prompt;
  std::string_view prompt_key;       // "t2_prompt_file"
  std::string_view refusal_warning;  // logged when the guard fires
  std::string_view refusal_note;     // the guard event's data text
  fsroot::TierFile file;             // t2.md / t3.md
  std::string_view member;           // "t2_punctuated"
  store::ledger::LedgerVerb verb;
  std::string_view next_stage;
};

struct Kernels {
  std::string kernel;                // what the model edits
  std::optional<std::string> t1, t2; // what the search row is built from, besides the pass's text
};

// Asks the model to edit the kernel (keeping the kernel on a refusal), then writes the tier
// file, its member of tiers_json, the entry markdown, the search row, the ledger and the next
// job, each failure carrying the pass's own step text.
Status run(const StageContext& ctx, const llm_stage::PassSetup& pass, const TextPass& spec,
           const Kernels& input);

}  // namespace voruduv_studio::worker::text_pass
