#include "worker/stage_context.h"

namespace voruduv_studio::worker {

std::string worker_device_id(const config::Config& config) {
  return config.pairing.studio_id.value_or("studio");
}

}  // namespace voruduv_studio::worker
