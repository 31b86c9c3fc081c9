#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/knobs.h"
#include "db/connection.h"
#include "db/models.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "utils/error.h"

namespace voruduv_studio::worker {

// What a stage body is given: the worker's configuration, its connection for this turn, the
// claimed job and the live settings. `stop` is requested when the worker is shutting down; a
// body with long blocking work gives it up then.
struct StageContext {
  const config::Config& config;
  db::Connection& db;
  const db::models::Job& job;
  const config::LiveKnobs& live;
  std::stop_token stop;
  // The worker collects the stage's database writes here (its result and the stages to queue
  // after it) and makes them in the transaction that marks the job done, so a crash can never
  // keep one without the other; without it (a stage run on its own) each is made at once.
  std::vector<store::jobs::JobWrite>* writes = nullptr;
};

// Makes `write` with the job's outcome (see `writes`); its failure is the stage's.
Status write_with_outcome(const StageContext& ctx, store::jobs::JobWrite write);

// Queues `stage` for the job's entry to run after this one.
Status follow_with(const StageContext& ctx, std::string_view stage);

// A ledger event of this job's stage. Its id is made from the job and `slot`, so a run repeated
// after a crash finds the line the first run wrote instead of writing a second (append_once).
store::ledger::LedgerEvent stage_event(const StageContext& ctx, store::ledger::LedgerVerb verb,
                                       std::string_view slot = "");

// A stage body: success, or an error whose outermost phrase names the step that failed.
using StageBody = std::function<Status(const StageContext&)>;

// Ledger events that the worker's stages write carry this device id: the configuration's
// `pairing.studio_id` when set (even to empty text), else "studio".
std::string worker_device_id(const config::Config& config);

}  // namespace voruduv_studio::worker
