#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "boot/studio.h"
#include "utils/error.h"

namespace voruduv_shell::startup {

// How the studio's run loop is doing, as the readiness wait sees it: none while it runs, else
// the error it ended with.
using RunLoopProbe = std::function<std::optional<voruduv_studio::Error>()>;

// Waits until the studio answers on 127.0.0.1:port: a listener counts only when its
// /__runtime manifest carries `pid` (so a foreign process on the port is not taken for the
// studio), and a run loop that already ended (it could not bind) fails the wait at once. Each
// attempt is bounded by the deadline.
voruduv_studio::Status wait_for_loopback(uint16_t port, uint32_t pid,
                                         std::chrono::steady_clock::duration limit,
                                         const RunLoopProbe& run_loop);

// The outermost phrase of a request another shell never answered.
inline constexpr const char* kNotAnswered = "the running shell did not answer";

// What a failed start's words draw on besides the error: the port setting and where it is
// set, and who holds the data root when that is why.
struct StartFacts {
  std::optional<uint16_t> port;
  std::string config_path;
  std::optional<voruduv_studio::boot::RootHolder> holder;
};

// What the owner reads about a failed start: what to do where we know it, else the error chain.
std::string start_failure_text(const voruduv_studio::Error& error, const StartFacts& facts);

// The whole start-up and then the GTK main loop; returns only on a failed start.
voruduv_studio::Status run(std::span<const std::string> argv);

// The process entry: runs `run` and turns a failure into the log record, the stderr line and
// status 1.
int main_entry(int argc, char** argv);

}  // namespace voruduv_shell::startup
