#pragma once

#include "boot/studio.h"
#include "utils/error.h"

namespace voruduv_studio::boot {

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread and every thread it starts later, so
// that only `serve_until_stopped` receives them. Call before anything starts a thread.
void block_stop_signals();

// Runs the studio until its servers stop on their own or SIGINT/SIGTERM asks them to; returns
// what `run` returned.
Status serve_until_stopped(RunningStudio& studio);

}  // namespace voruduv_studio::boot
