#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.h"
#include "store/tag_learning/tag_learning.h"
#include "utils/error.h"
#include "worker/llm_stage.h"
#include "worker/stage_context.h"
#include "worker/t4_tag.h"

namespace voruduv_studio::worker::clean_t4 {

// What the tagging prompt stands on: the owner's "tagging" overlay, the tended lines and the
// "Existing tags" block, each kept when it is not blank and joined by an empty line, and the
// vocabulary the block lists (empty when it cannot be derived).
struct TaggingContext {
  std::string text;
  std::vector<store::tag_learning::VocabMember> vocabulary;
};
TaggingContext tagging_context(db::Connection& db, const std::filesystem::path& data_root);

// The "clean_t4" stage: the preamble, then `run_with`.
Status run(const StageContext& ctx);

// Asks the model for a tag of the entry's most refined text and records it in "t4.json", the
// "t4_tagged" member and `tag_json`, appends "t4_done" and, when the live setting asks for it,
// queues the action-items pass.
Status run_with(const StageContext& ctx, const llm_stage::PassSetup& pass);

}  // namespace voruduv_studio::worker::clean_t4
