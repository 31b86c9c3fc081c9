// voruduv-studio: the studio alone, headless. Parses argv, boots and waits.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "boot/serve.h"
#include "boot/studio.h"
#include "config/config.h"
#include "utils/log.h"
#include "utils/malloc_arenas.h"

namespace {

// The first match wins, in either spelling: "--config a" and "--config=a" both give "a" (the
// prefix is 9 characters long). A bare "--config" in last place has no value and is passed over,
// while "--config=" gives an empty path.
std::optional<std::string> config_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--config" && i + 1 < argc) return std::string(argv[i + 1]);
    if (arg.starts_with("--config=")) return std::string(arg.substr(9));
  }
  return std::nullopt;
}

int fail_with(const voruduv_studio::Error& error) {
  std::fputs(fmt::format("error: {}\n", error.message()).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  voruduv_studio::utils::cap_malloc_arenas();
  auto path = config_argument(argc, argv);
  if (!path) {
    std::fputs("usage: voruduv-studio --config PATH\n", stderr);
    // Exit status 2 marks wrong usage, apart from the 1 that fail_with returns for a failed start
    // or run.
    return 2;
  }
  // Threads inherit the signal mask of the thread that creates them, so this comes before logging
  // and the studio, which may start some.
  voruduv_studio::boot::block_stop_signals();
  if (auto logging = voruduv_studio::utils::log::init_from_env(); !logging) {
    return fail_with(logging.error());
  }
  auto config = voruduv_studio::config::Config::load(*path);
  if (!config) return fail_with(config.error());
  using voruduv_studio::utils::log::kv;
  // Logged here because the start below moves the config away.
  spdlog::info("config loaded {} {}", kv("path", *path), kv("http_port", config->http_port));

  auto studio = voruduv_studio::boot::Studio::start(std::move(*config), *path);
  if (!studio) return fail_with(studio.error());
  if (auto served = voruduv_studio::boot::serve_until_stopped(*studio); !served) {
    return fail_with(served.error());
  }
  return 0;
}
