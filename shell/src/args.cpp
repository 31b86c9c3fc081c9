/*
 * Scans the arguments after the program name for the configuration path and the toggle request;
 * neither scan keeps state.
 */
#include "args.h"

#include <string_view>

namespace voruduv_shell::args {

std::optional<std::string> config_path(std::span<const std::string> argv,
                                       const std::optional<std::string>& env_config) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--config") {
      if (i + 1 < argv.size()) return argv[i + 1];
      return std::nullopt;
    }
    if (arg.starts_with("--config=")) return std::string(arg.substr(9));
  }
  return env_config;
}

bool toggle_requested(std::span<const std::string> argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    // Skips the option's value: in "--config --toggle" the second word is a path, not a request.
    if (argv[i] == "--config") ++i;
    else if (argv[i] == "--toggle") return true;
  }
  return false;
}

}  // namespace voruduv_shell::args
