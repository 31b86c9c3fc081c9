#pragma once

#include "utils/error.h"
#include "worker/action_items.h"
#include "worker/llm_stage.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::pass_action_items {

// The "pass_action_items" stage: the preamble, then `run_with`. A queued job always runs,
// whatever the live language-model switches say.
Status run(const StageContext& ctx);

// Asks the model for the entry's action items, writes "pass.action_items.json", makes its
// projection the "action_items" layer of `enrichments_json` (the other layers stay) and
// appends "enriched".
Status run_with(const StageContext& ctx, const llm_stage::PassSetup& pass);

}  // namespace voruduv_studio::worker::pass_action_items
