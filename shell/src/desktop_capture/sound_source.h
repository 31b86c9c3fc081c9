#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace voruduv_shell::desktop_capture {

// The description of the source the sound server (PulseAudio, or PipeWire through its
// PulseAudio interface) records from by default, as its settings show it ("Built-in Audio
// Analog Stereo"); none without a server that answers within `limit`.
std::optional<std::string> default_source_description(
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace voruduv_shell::desktop_capture
