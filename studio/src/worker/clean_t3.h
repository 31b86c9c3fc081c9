#pragma once

#include "utils/error.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::clean_t3 {

// The "clean_t3" stage: structures the T2 kernel (else T1) into "t3.md" and queues "clean_t4".
Status run(const StageContext& ctx);

}  // namespace voruduv_studio::worker::clean_t3
