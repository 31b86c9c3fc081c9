#pragma once

#include <optional>
#include <span>
#include <string>

namespace voruduv_shell::args {

// The explicit configuration path: the first "--config PATH" or "--config=PATH" after the program
// name (a trailing "--config" means none, and then the environment is not consulted), else
// VORUDUV_SHELL_CONFIG when set, even to an empty value. `env_config` is that variable's value.
std::optional<std::string> config_path(std::span<const std::string> argv,
                                       const std::optional<std::string>& env_config);

// Whether "--toggle" was given: ask the running shell to start or stop a recording (a shell
// started by it starts one once it is up).
bool toggle_requested(std::span<const std::string> argv);

}  // namespace voruduv_shell::args
