#pragma once

#include "app.h"

namespace voruduv_shell {

// Whether the level emitter sends `level` after having last sent `last` (NaN before the first
// send): on a change of more than 0.004, and always on a fall to exactly 0, so the page's ring
// is reset even after a quiet recording.
bool should_emit_level(float last, float level);

// Sends "capture://level" to the pages about 30 times a second while the level changes.
void spawn_level_emitter(App& app);

}  // namespace voruduv_shell
