#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "utils/error.h"

namespace voruduv_shell::config_synth {

// Where a shell-managed installation keeps its configuration file and data root.
struct Locations {
  std::filesystem::path config_file;
  std::filesystem::path data_root;
};

// VORUDUV_SHELL_DATA_HOME when set (an empty value gives relative paths), else the XDG
// configuration and data folders ($XDG_CONFIG_HOME / $XDG_DATA_HOME when absolute, else under
// $HOME). Fails with "resolving OS application-data directories" when there is no home.
voruduv_studio::Result<Locations> shell_locations();

// The first-launch configuration text, both paths quoted as TOML strings. Fails when a path is
// not UTF-8 text, which TOML cannot hold.
voruduv_studio::Result<std::string> render_template(const std::filesystem::path& data_root,
                                                    const std::filesystem::path& token_file);

struct Loaded {
  voruduv_studio::config::Config config;
  std::filesystem::path path;
};

// Loads the explicit file, or the shell-managed one, writing a first-launch configuration, the
// data root, its models folder and an upload token when the managed file is missing.
voruduv_studio::Result<Loaded> load_or_synthesize(const std::optional<std::string>& explicit_path);

// The desktop's persistent device id ("desktop-" + UUID), made and stored on first use.
voruduv_studio::Result<std::string> desktop_device_id(const std::filesystem::path& data_root);

}  // namespace voruduv_shell::config_synth
