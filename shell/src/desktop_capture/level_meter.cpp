/*
 * Folds a buffer of whichever sample type into one RMS value and scales it for the meter.
 */
#include "desktop_capture/level_meter.h"

#include <cmath>

namespace voruduv_shell::desktop_capture {

float level_of(const Samples& samples) {
  return std::visit(
      [](auto span) -> float {
        if (span.empty()) return 0.0f;
        double sum = 0.0;
        for (auto sample : span) {
          const double value = to_float(sample);
          sum += value * value;
        }
        float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(span.size())));
        if (std::isnan(rms) || rms < 1e-7f) rms = 1e-7f;
        // An RMS of 0.1 is -20 dBFS and gives (-20 + 60) / 60, about 0.67; the 1e-7 floor lands
        // below 0.
        const float level = (20.0f * std::log10(rms) + 60.0f) / 60.0f;
        if (!(level > 0.0f)) return 0.0f;
        return level > 1.0f ? 1.0f : level;
      },
      samples);
}

}  // namespace voruduv_shell::desktop_capture
