#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"
#include "first_mate.h"
#include "store/ledger.h"
#include "utils/error.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::llm_stage {

// What every language-model stage has before its own steps: a fresh back end, the entry as
// read before the model call, its parsed id and stardate, and its directory.
struct PassSetup {
  std::unique_ptr<first_mate::FirstMate> backend;
  db::models::Entry entry;
  utils::Uuid id;
  utils::time::Instant stardate;
  std::filesystem::path dir;
};

// Builds the back end from the live settings, then reads and parses the job's entry. Failures
// carry "constructing first-mate backend", "fetching entry for {stage} job", "entry {} not
// found", "parsing stardate {}" or "parsing entry uuid {}".
Result<PassSetup> begin(const StageContext& ctx, std::string_view stage);

// Rewrites the entry's markdown file with `body` under its front matter.
Status rewrite_markdown(const StageContext& ctx, const PassSetup& pass, std::string_view body);

// Appends a worker event to the entry's ledger; a failure is logged as `warning` and dropped,
// since a ledger line must never fail a stage.
void append_ledger(const PassSetup& pass, const store::ledger::LedgerEvent& event,
                   std::string_view warning);

}  // namespace voruduv_studio::worker::llm_stage
