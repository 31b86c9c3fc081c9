/*
 * Polls the capture's level cell on a thread of its own and forwards silence changes and
 * noticeable level changes to the app until stop is requested.
 */
#include "level_emitter.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace voruduv_shell {

bool should_emit_level(float last, float level) {
  // After 0.500 was sent, 0.503 is held back and 0.505 goes out; `last` moves only on a send, so
  // slow drift adds up.
  if (std::fabs(level - last) > 0.004f) return true;
  return last != 0.0f && level == 0.0f;
}

void spawn_level_emitter(App& app) {
  std::shared_ptr<desktop_capture::LevelCell> level;
  {
    // Locked only while the pointer is copied.
    auto cell = app.capture();
    std::lock_guard lock(cell->mutex);
    level = cell->capture.level();
  }
  app.threads.emplace_back([&app, level](std::stop_token stop) {
    float last = std::numeric_limits<float>::quiet_NaN();
    bool told_silent = false;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      // Said once per stretch of silence, and withdrawn when it ends: sound again, or the
      // recording stopped.
      const bool silent = level->silent();
      if (silent != told_silent) report_silence(app, silent);
      told_silent = silent;
      const float value = level->load();
      if (!should_emit_level(last, value)) continue;
      app.shell.emit("capture://level", value);
      last = value;
    }
  });
}

}  // namespace voruduv_shell
