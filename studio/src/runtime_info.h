#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "utils/json.h"

namespace voruduv_studio::runtime_info {

// What hosts the studio and where its files are, for tools and the web interface. Every field is
// fixed for the life of the process.
struct RuntimeManifest {
  std::string runtime;  // VORUDUV_RUNTIME, else "bare"
  uint32_t pid = 0;
  uint16_t port = 0;
  std::string data_root;
  std::string db_path;
  std::string config_path;
  std::string frontend_embed_hash;
  uint64_t frontend_embed_files = 0;
  std::string version;

  static RuntimeManifest collect(uint16_t http_port, const std::filesystem::path& root,
                                 const std::filesystem::path& config_file);

  // Keys in the manifest's order; paths that are not UTF-8 show U+FFFD once dumped.
  utils::json::Json to_json() const;

  // Writes "runtime.json" (pretty, no trailing line break) into the data root. Logs its own
  // failures; never fails the caller.
  void write_manifest(const std::filesystem::path& root) const;
};

// The fingerprint of the embedded web interface (16 hex digits: the first 8 bytes of one SHA-256
// over the files in sorted path order, each path followed by its content) and the file count.
// Computed once per process.
std::pair<std::string, uint64_t> frontend_embed_digest();

}  // namespace voruduv_studio::runtime_info
