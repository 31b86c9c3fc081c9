#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "utils/files.h"

namespace voruduv_studio::testing {

// The required sections that no test here edits.
inline const std::string kOtherSections = R"([modes]
default = "thoughts"

[mdns]
enabled = true
service_name = "_ferrowin._tcp"
instance_name = "Studio"

[logging]
level = "info"
journald = false
)";

// A configuration with every required key and nothing else; "@TOKEN@" stands for the token file.
inline const std::string kMinimalConfig = R"(data_root = "/srv/ostrelle"
wireguard_interface = ""
wireguard_endpoint_port = 51820
http_port = 8723
lan_interface = "0.0.0.0"
upload_token_file = "@TOKEN@"

[stt]
model = "models/x.bin"

[llm]
runtime = "ollama"
endpoint = "http://127.0.0.1:11434"
model = "llama3"
enabled = false

)" + kOtherSections;

// `text` with every "@NAME@" for the given names replaced.
inline std::string substitute(std::string text, std::string_view name, std::string_view value) {
  const std::string marker = "@" + std::string(name) + "@";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), value);
    at += value.size();
  }
  return text;
}

// `text` with its one occurrence of `from` replaced by `to`; a missing `from` is a broken test.
inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture text lacks: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A temporary directory holding a token file (mode 0600) and a place for the config file.
class ConfigDir {
 public:
  ConfigDir() {
    EXPECT_TRUE(utils::files::write_atomically(token_path(), "secret-token\n", 0600).has_value());
  }

  std::filesystem::path token_path() const { return dir_.path() / "upload_token"; }
  std::filesystem::path config_path() const { return dir_.path() / "voruduv-studio.toml"; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes the config with @TOKEN@ filled in and returns its path.
  std::filesystem::path write_config(std::string_view text) const {
    auto filled = substitute(std::string(text), "TOKEN", token_path().string());
    EXPECT_TRUE(utils::files::write_atomically(config_path(), filled, 0600).has_value());
    return config_path();
  }

 private:
  ScopedTempDir dir_;
};

}  // namespace voruduv_studio::testing
