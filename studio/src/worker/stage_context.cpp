/*
 * Gives stage bodies their shared helpers: writes go to the worker's list or straight to the
 * connection, follow-up jobs take that same route, and ledger events get an id worked out from the
 * job.
 */
#include "worker/stage_context.h"

#include <fmt/format.h>

#include "utils/uuid.h"

namespace voruduv_studio::worker {

std::string worker_device_id(const config::Config& config) {
  return config.pairing.studio_id.value_or("studio");
}

Status write_with_outcome(const StageContext& ctx, store::jobs::JobWrite write) {
  // With a list, success means the write was accepted, not yet made.
  if (ctx.writes != nullptr) {
    ctx.writes->push_back(std::move(write));
    return {};
  }
  return write(ctx.db);
}

Status follow_with(const StageContext& ctx, std::string_view stage) {
  // The stage name is copied into a string because the lambda may outlive the caller's view.
  return write_with_outcome(ctx, [entry_id = ctx.job.entry_id, stage = std::string(stage)](
                                     db::Connection& db) -> Status {
    if (auto queued = store::jobs::enqueue(db, entry_id, stage); !queued) {
      return wrap(std::move(queued), fmt::format("queuing {} job", stage));
    }
    return {};
  });
}

// Equal inputs give an equal id, so two events of one job with the same verb need different slots.
store::ledger::LedgerEvent stage_event(const StageContext& ctx, store::ledger::LedgerVerb verb,
                                       std::string_view slot) {
  auto event = store::ledger::LedgerEvent::studio(verb, worker_device_id(ctx.config));
  // The job's row id alone could come back after rows are deleted; with the entry and the
  // queuing time it names one job.
  event.id = utils::name_uuid(fmt::format("stage-event\n{}\n{}\n{}\n{}\n{}", ctx.job.entry_id,
                                          ctx.job.id, ctx.job.created_at,
                                          store::ledger::verb_text(verb), slot));
  return event;
}

}  // namespace voruduv_studio::worker
