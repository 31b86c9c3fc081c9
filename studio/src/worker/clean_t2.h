#pragma once

#include "utils/error.h"
#include "worker/stage_context.h"

namespace voruduv_studio::worker::clean_t2 {

// The "clean_t2" stage: punctuates the T1 kernel into "t2.md" and queues "clean_t3".
Status run(const StageContext& ctx);

}  // namespace voruduv_studio::worker::clean_t2
