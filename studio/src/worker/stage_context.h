#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "config_knobs.h"
#include "db/connection.h"
#include "db/models.h"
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
  // The worker collects the stages to queue after this one here and queues them in the same
  // transaction that marks the job done; without it (a stage run on its own) they are queued
  // at once.
  std::vector<std::string>* successors = nullptr;
};

// Queues `stage` for the job's entry to run after this one (see `successors`).
Status follow_with(const StageContext& ctx, std::string_view stage);

// A stage body: success, or an error whose outermost phrase names the step that failed.
using StageBody = std::function<Status(const StageContext&)>;

// Ledger events that the worker's stages write carry this device id: the configuration's
// `pairing.studio_id` when set (even to empty text), else "studio".
std::string worker_device_id(const config::Config& config);

}  // namespace voruduv_studio::worker
