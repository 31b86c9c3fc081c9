#include "worker/stage_context.h"

#include "store/jobs.h"

namespace voruduv_studio::worker {

std::string worker_device_id(const config::Config& config) {
  return config.pairing.studio_id.value_or("studio");
}

Status follow_with(const StageContext& ctx, std::string_view stage) {
  if (ctx.successors != nullptr) {
    ctx.successors->emplace_back(stage);
    return {};
  }
  return store::jobs::enqueue(ctx.db, ctx.job.entry_id, stage);
}

}  // namespace voruduv_studio::worker
