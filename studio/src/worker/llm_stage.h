#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"
#include "first_mate/first_mate.h"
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
  std::string model;  // the live `llm.model` text the back end was built from
  db::models::Entry entry;
  utils::Uuid id;
  utils::time::Instant stardate;
  std::filesystem::path dir;
};

// Builds the back end from the live settings, then reads and parses the job's entry. Failures
// carry "constructing first-mate backend", "fetching entry for {stage} job", "entry {} not
// found", "parsing stardate {}" or "parsing entry uuid {}".
Result<PassSetup> begin(const StageContext& ctx, std::string_view stage);

// A stage entry: the preamble for `stage`, then `body` with what it gave.
Status run(const StageContext& ctx, std::string_view stage,
           Status (*body)(const StageContext&, const PassSetup&));

// The entry's most refined text for a pass that reads it back: T3, else T2, else T1, each the
// pinned hand-corrected body when the pin names it. Fails with `missing` when no tier file reads.
Result<std::string> refined_kernel(const PassSetup& pass, std::string_view missing);

// Rewrites the entry's markdown file with `body` under its front matter.
Status rewrite_markdown(const StageContext& ctx, const PassSetup& pass, std::string_view body);

// Appends a worker event (see `stage_event`) to the entry's ledger once; a failure is logged as
// `warning` and dropped, since a ledger line must never fail a stage.
void append_ledger(const PassSetup& pass, const store::ledger::LedgerEvent& event,
                   std::string_view warning);

}  // namespace voruduv_studio::worker::llm_stage
